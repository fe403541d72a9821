/*
 * Builds the body in an anonymous memory file of exactly `size` bytes. The writer's pieces go in
 * at a running offset, and the file is sealed only once every byte has arrived; on any failure the
 * file is closed and -1 is returned, so a caller gets either a whole sealed body or nothing.
 */
#include "SealedBody.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace vellora::web
{

int makeSealedBody (size_t size, const WriteBody& write)
{
    const int memory = memfd_create ("vellora-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);

    if (memory < 0)
        return -1;

    size_t written = 0;
    // The file gets its full size up front, so each pwrite fills a range that already exists; a
    // writer that hands over too few bytes is caught below by written != size.
    bool failed = ftruncate (memory, (off_t) size) != 0;

    if (! failed && write != nullptr)
    {
        write ([&] (const std::byte* data, size_t length)
        {
            for (size_t done = 0; ! failed && done < length;)
            {
                // A piece that would run past the size fails the whole body rather than growing
                // the file: with size 10 and 8 bytes written, a 4-byte piece fails.
                if (written + (length - done) > size)
                {
                    failed = true;
                    break;
                }

                const auto put = pwrite (memory, data + done, length - done, (off_t) written);

                if (put < 0 && errno == EINTR)
                    continue;

                if (put <= 0)
                {
                    failed = true;
                    break;
                }

                done += (size_t) put;
                written += (size_t) put;
            }
        });
    }

    // F_SEAL_SEAL is added with the others, so nobody who holds the file can change the seals
    // afterwards.
    if (failed || written != size
        || fcntl (memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    {
        ::close (memory);
        return -1;
    }

    return memory;
}

} // namespace vellora::web
