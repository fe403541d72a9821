/*
 * Starts a pthread with a chosen stack size and runs a std::function on it. The function is moved
 * to the heap, handed to the thread as a void pointer, and freed by the thread once it has run.
 * Moving and destroying follow std::thread's rule: the process ends if a thread that was never
 * joined would be lost.
 */
#include "SizedThread.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace vellora::web
{

namespace
{

void* runBody (void* body)
{
    // From here the thread owns the function and frees it when the body returns.
    const std::unique_ptr<std::function<void()>> owned (static_cast<std::function<void()>*> (body));
    (*owned)();
    return nullptr;
}

} // namespace

SizedThread::SizedThread (size_t stackBytes, std::function<void()> body)
{
    pthread_attr_t attributes;
    pthread_attr_init (&attributes);
    int failed = pthread_attr_setstacksize (&attributes, stackBytes);
    auto owned = std::make_unique<std::function<void()>> (std::move (body));

    // If the stack size is refused, no thread is created, and `owned` still frees the function
    // when the exception leaves.
    if (failed == 0)
        failed = pthread_create (&thread, &attributes, runBody, owned.get());

    pthread_attr_destroy (&attributes);

    if (failed != 0)
        throw std::system_error (failed, std::generic_category(), "pthread_create");

    // Ownership passes to the thread only once it has started; releasing it earlier would leak the
    // function on a failed start.
    owned.release();
    running = true;
}

SizedThread::SizedThread (SizedThread&& other) noexcept
    : thread (other.thread), running (std::exchange (other.running, false))
{
}

SizedThread& SizedThread::operator= (SizedThread&& other) noexcept
{
    // Overwriting a thread that was never joined would lose it, so this ends the process just as
    // std::thread does.
    if (running)
        std::terminate();

    thread = other.thread;
    running = std::exchange (other.running, false);
    return *this;
}

SizedThread::~SizedThread()
{
    if (running)
        std::terminate();
}

void SizedThread::join()
{
    if (! running)
        throw std::system_error (std::make_error_code (std::errc::invalid_argument), "join");

    pthread_join (thread, nullptr);
    running = false;
}

} // namespace vellora::web
