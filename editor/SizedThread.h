#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace vellora::web
{

// A joinable thread with a stack of a size of our choosing, which std::thread cannot give. Like
// std::thread it must be joined before it is destroyed or assigned; it throws std::system_error
// when the thread cannot start.
class SizedThread
{
public:
    SizedThread() = default;
    SizedThread (size_t stackBytes, std::function<void()> body);
    SizedThread (SizedThread&& other) noexcept;
    SizedThread& operator= (SizedThread&& other) noexcept;
    ~SizedThread();

    bool joinable() const noexcept { return running; }
    void join();

private:
    pthread_t thread {};
    bool running = false;
};

} // namespace vellora::web
