// The program's side of the view channel with this test as the view: requests for one body share
// one write and one memfd, a cancelled request gets no body, and the budget of bodies alive
// counts a shared body once.

#include "TakeBodies.h"
#include "TestHost.h"
#include "ViewProcess.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <set>

extern char** environ;

using namespace vellora;
using namespace vellora::web;

namespace
{

constexpr size_t bodyBytes = size_t (1) << 20;

// A frame from the program as the view receives it: a sharedBody frame with its descriptor.
struct Received
{
    char type = 0;
    std::string payload;
    int descriptor = -1;

    uint32_t id() const { return payload.size() >= 4 ? view::readU32 (payload.data()) : 0; }
};

ino_t inodeOf (int descriptor)
{
    struct stat info {};
    return fstat (descriptor, &info) == 0 ? info.st_ino : 0;
}

// Holds a body's write until opened, and says when the write has begun.
struct Gate
{
    std::promise<void> entered, opened;
    std::shared_future<void> open = opened.get_future().share();
};

// A body of `size` bytes of `fill` that counts its writes, waiting at `gate` (when given) first;
// it hands only half the bytes when `handsTooFew` is set.
WriteBody bodyOf (char fill, std::atomic<int>& writes, Gate* gate = nullptr, bool handsTooFew = false)
{
    return [fill, &writes, gate, handsTooFew] (const AppendBody& append)
    {
        ++writes;

        if (gate != nullptr)
        {
            gate->entered.set_value();
            gate->open.wait();
        }

        const std::vector<std::byte> bytes (bodyBytes / 2, (std::byte) fill);
        append (bytes.data(), bytes.size());

        if (! handsTooFew)
            append (bytes.data(), bytes.size());
    };
}

// A ViewProcess on one end of a socketpair, this test being the view on the other end; the
// process it stands for is a sleeper of the test's own, which closing ends.
class SharedBodies : public ::testing::Test
{
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        viewEnd = ends[1];
        const timeval patience { 20, 0 };
        setsockopt (viewEnd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof (patience));

        char sleepProgram[] = "/bin/sleep", forAWhile[] = "600";
        char* arguments[] = { sleepProgram, forAWhile, nullptr };
        ASSERT_EQ (posix_spawn (&sleeper, "/bin/sleep", nullptr, nullptr, arguments, environ), 0);

        process = std::make_shared<ViewProcess> (ends[0], sleeper, [this] (ViewProcess::Frame frame)
        {
            if (frame.type == (char) view::FromView::note)
                ++notesSeen;
        }, [] (const juce::String&) {});
        process->begin();
    }

    void TearDown() override
    {
        if (process != nullptr)
            process->close();

        for (const int descriptor : unclaimed)
            ::close (descriptor);

        ::close (viewEnd);
    }

    // The next frame from the program; type 0 when none came within 20 s.
    Received next()
    {
        Received frame;
        char header[view::frameHeaderBytes];

        if (! receive (header, sizeof (header)))
            return {};

        frame.payload.resize (view::readU32 (header));

        if (! receive (frame.payload.data(), frame.payload.size()))
            return {};

        frame.type = header[4];

        if (frame.type == (char) view::ToView::sharedBody && ! unclaimed.empty())
        {
            frame.descriptor = unclaimed.front();
            unclaimed.pop_front();
        }

        return frame;
    }

    // The next `count` frames, which must be shared bodies; their descriptors are closed here
    // and their inodes kept. The request ids in the order they came.
    std::vector<uint32_t> nextBodies (int count, std::set<ino_t>* inodes = nullptr)
    {
        std::vector<uint32_t> ids;

        for (int i = 0; i < count; ++i)
        {
            const auto frame = next();
            EXPECT_EQ (frame.type, (char) view::ToView::sharedBody) << i;
            EXPECT_GE (frame.descriptor, 0) << i;
            EXPECT_EQ (frame.payload.size(), 4 + 4 + 24 + 8);
            EXPECT_EQ (view::readU64 (frame.payload.data() + frame.payload.size() - 8), bodyBytes);

            if (frame.descriptor >= 0)
            {
                if (inodes != nullptr)
                    inodes->insert (inodeOf (frame.descriptor));
                ::close (frame.descriptor);
            }

            ids.push_back (frame.id());
        }

        return ids;
    }

    void sendFrame (view::FromView type, const std::string& payload)
    {
        const auto frame = view::frameHeader ((char) type, payload.size()) + payload;
        ASSERT_EQ (::send (viewEnd, frame.data(), frame.size(), MSG_NOSIGNAL), (ssize_t) frame.size());
    }

    void release (uint32_t id)
    {
        std::string payload;
        view::appendU32 (payload, id);
        sendFrame (view::FromView::released, payload);
    }

    // Returns once the program's reader has dealt with every frame sent before.
    void syncWithReader()
    {
        const int before = notesSeen;
        sendFrame (view::FromView::note, "sync");
        ASSERT_TRUE (test::pumpUntil ([&] { return notesSeen > before; }, 20000));
    }

    void ask (uint32_t id, char fill, std::atomic<int>& writes, BodyIdentity identity = {}, Gate* gate = nullptr)
    {
        process->sendSharedBody (id, "application/octet-stream", bodyBytes, bodyOf (fill, writes, gate), std::move (identity));
    }

    // The bodies this test process holds open: the program's, since the test closes what it receives.
    static size_t bodiesOpenHere()
    {
        std::map<ino_t, off_t> bodies;
        test::addOpenTakeBodies ((int) getpid(), bodies);
        return bodies.size();
    }

    static bool noBodyLeft() { return test::pumpUntil ([] { return bodiesOpenHere() == 0; }, 20000); }

    int viewEnd = -1;
    pid_t sleeper = -1;
    std::shared_ptr<ViewProcess> process;
    std::atomic<int> notesSeen { 0 };
    std::deque<int> unclaimed;  // descriptors received and not yet matched with their frame

private:
    bool receive (char* into, size_t size)
    {
        while (size > 0)
        {
            iovec part { into, size };
            alignas (cmsghdr) char control[CMSG_SPACE (4 * sizeof (int))] {};
            msghdr message {};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof (control);
            const auto got = recvmsg (viewEnd, &message, MSG_CMSG_CLOEXEC);

            if (got <= 0)
                return false;

            view::takePassedDescriptors (message, [this] (int descriptor) { unclaimed.push_back (descriptor); });

            into += got;
            size -= (size_t) got;
        }

        return true;
    }
};

TEST_F (SharedBodies, TwelveRequestsForOneBodyShareOneWriteAndOneMemfdUntilTheLastRelease)
{
    std::atomic<int> writes { 0 };
    const BodyIdentity take { std::make_shared<int> (1), 7 };
    Gate gate;

    // While the first is being written the other eleven come and wait for it.
    ask (1, 'a', writes, take, &gate);
    gate.entered.get_future().wait();
    for (uint32_t id = 2; id <= 12; ++id)
        ask (id, 'a', writes, take);
    gate.opened.set_value();

    std::set<ino_t> inodes;
    std::set<uint32_t> ids;

    for (int i = 0; i < 12; ++i)
    {
        const auto frame = next();
        ASSERT_EQ (frame.type, (char) view::ToView::sharedBody) << i;
        ASSERT_GE (frame.descriptor, 0) << i;
        ids.insert (frame.id());
        inodes.insert (inodeOf (frame.descriptor));

        // Each descriptor reads the whole body from its own read position.
        std::vector<char> bytes (bodyBytes + 1);
        EXPECT_EQ (read (frame.descriptor, bytes.data(), bytes.size()), (ssize_t) bodyBytes) << i;
        EXPECT_EQ (std::count (bytes.begin(), bytes.begin() + bodyBytes, 'a'), (long) bodyBytes) << i;
        ::close (frame.descriptor);
    }

    EXPECT_EQ (writes, 1);
    EXPECT_EQ (ids.size(), 12u);
    EXPECT_EQ (inodes.size(), 1u);

    // While any of them holds the body, a new request gets it as it is.
    ask (13, 'a', writes, take);
    EXPECT_EQ (nextBodies (1, &inodes), std::vector<uint32_t> { 13 });
    for (uint32_t id = 1; id <= 12; ++id)
        release (id);
    syncWithReader();

    ask (14, 'a', writes, take);
    EXPECT_EQ (nextBodies (1, &inodes), std::vector<uint32_t> { 14 });
    EXPECT_EQ (writes, 1);
    EXPECT_EQ (inodes.size(), 1u);
    EXPECT_EQ (bodiesOpenHere(), 1u);

    // The last release lets it go; a request afterwards has it written anew.
    release (13);
    release (14);
    EXPECT_TRUE (noBodyLeft());
    ask (15, 'a', writes, take);
    EXPECT_EQ (nextBodies (1, &inodes), std::vector<uint32_t> { 15 });
    EXPECT_EQ (writes, 2);
    release (15);
    EXPECT_TRUE (noBodyLeft());
}

TEST_F (SharedBodies, BodiesOfDifferentIdentitiesAreWrittenApart)
{
    const auto first = std::make_shared<int> (1), second = std::make_shared<int> (2);
    const BodyIdentity identities[] = { { first, 1 }, { first, 2 }, { second, 1 }, {}, {} };
    std::atomic<int> writes { 0 };
    std::set<ino_t> inodes;

    for (uint32_t id = 1; id <= std::size (identities); ++id)
        ask (id, (char) ('a' + id), writes, identities[id - 1]);

    for (uint32_t id = 1; id <= std::size (identities); ++id)
    {
        const auto frame = next();
        ASSERT_EQ (frame.id(), id);
        ASSERT_GE (frame.descriptor, 0);
        inodes.insert (inodeOf (frame.descriptor));
        char byte = 0;
        EXPECT_EQ (pread (frame.descriptor, &byte, 1, (off_t) bodyBytes - 1), 1);
        EXPECT_EQ (byte, (char) ('a' + id));
        ::close (frame.descriptor);
        release (id);
    }

    EXPECT_EQ (writes, (int) std::size (identities));
    EXPECT_EQ (inodes.size(), std::size (identities));
    EXPECT_TRUE (noBodyLeft());
}

// A request cancelled while its body waits for the body thread, or while the body is written,
// alone or with another request for the same body. The request asked afterwards (id 9) comes
// next in order, so any frame for the cancelled one would come before it.
TEST_F (SharedBodies, ACancelledRequestGetsNoBodyAndAnUnwantedBodyGoesAtOnce)
{
    struct Case
    {
        const char* what;
        bool whileWritten;
        bool wantedByAnother;
        std::vector<uint32_t> frames;
        int writes;
    };

    const Case cases[] = {
        { "waiting, alone", false, false, { 100, 9 }, 0 },
        { "waiting, wanted by another", false, true, { 100, 2, 9 }, 1 },
        { "being written, alone", true, false, { 9 }, 1 },
        { "being written, wanted by another", true, true, { 2, 9 }, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::atomic<int> blockerWrites { 0 }, writes { 0 }, laterWrites { 0 };
        const BodyIdentity take { std::make_shared<int> (1), 1 };
        Gate gate;

        if (c.whileWritten)
            ask (1, 'a', writes, take, &gate);
        else
            ask (100, 'x', blockerWrites, {}, &gate);

        gate.entered.get_future().wait();

        if (! c.whileWritten)
            ask (1, 'a', writes, take);
        if (c.wantedByAnother)
            ask (2, 'a', writes, take);

        process->cancel (1);
        gate.opened.set_value();
        ask (9, 'z', laterWrites);

        // Each body is let go of as it comes, making room for the next.
        std::set<ino_t> inodes;
        std::vector<uint32_t> frames;

        for (size_t i = 0; i < c.frames.size(); ++i)
        {
            frames.push_back (nextBodies (1, &inodes)[0]);
            release (frames.back());
        }

        EXPECT_EQ (frames, c.frames);
        EXPECT_EQ (inodes.size(), c.frames.size());
        EXPECT_EQ (writes, c.writes);
        EXPECT_TRUE (noBodyLeft());
    }
}

// Twelve requests hold one body: a second body of its size still fits, a third waits until they
// all let go.
TEST_F (SharedBodies, TheBudgetCountsASharedBodyOnce)
{
    std::atomic<int> writes { 0 }, secondWrites { 0 }, thirdWrites { 0 };
    const BodyIdentity take { std::make_shared<int> (1), 1 };

    for (uint32_t id = 1; id <= 12; ++id)
        ask (id, 'a', writes, take);
    nextBodies (12);

    ask (20, 'b', secondWrites);
    EXPECT_EQ (nextBodies (1), std::vector<uint32_t> { 20 });

    ask (30, 'c', thirdWrites);
    test::pumpFor (300);
    EXPECT_EQ (thirdWrites, 0);

    for (uint32_t id = 1; id <= 11; ++id)
        release (id);
    syncWithReader();
    test::pumpFor (100);
    EXPECT_EQ (thirdWrites, 0);

    release (12);
    EXPECT_EQ (nextBodies (1), std::vector<uint32_t> { 30 });
    EXPECT_EQ (writes, 1);
    release (20);
    release (30);
    EXPECT_TRUE (noBodyLeft());
}

// Releases and cancels of ids unknown, repeated, of a request still waiting (released) or of
// one already answered (cancelled), and a released frame too short to name one, leave every body
// as it was.
TEST_F (SharedBodies, HostileCancelsAndReleasesChangeNothing)
{
    std::atomic<int> writes { 0 }, waitingWrites { 0 };
    const BodyIdentity take { std::make_shared<int> (1), 1 };
    ask (1, 'a', writes, take);
    ask (2, 'a', writes, take);
    nextBodies (2);

    Gate gate;
    ask (3, 'b', waitingWrites, {}, &gate);
    gate.entered.get_future().wait();

    release (1);
    release (1);
    release (999);
    release (3);
    sendFrame (view::FromView::released, "ab");
    process->cancel (2);
    process->cancel (999);
    process->cancel (1);
    syncWithReader();

    // Request 2 still holds the body, and request 3 still gets its own.
    ask (4, 'a', writes, take);
    EXPECT_EQ (nextBodies (1), std::vector<uint32_t> { 4 });
    EXPECT_EQ (writes, 1);
    gate.opened.set_value();
    EXPECT_EQ (nextBodies (1), std::vector<uint32_t> { 3 });

    release (2);
    release (4);
    release (3);
    EXPECT_TRUE (noBodyLeft());
}

// A body whose write hands too few bytes answers every request waiting for it as not found, and
// the next request for the same identity has it written again.
TEST_F (SharedBodies, ABodyThatCannotBeMadeIsAnsweredNotFoundToEveryRequestForIt)
{
    std::atomic<int> writes { 0 };
    const BodyIdentity take { std::make_shared<int> (1), 1 };
    Gate gate;

    process->sendSharedBody (1, "application/octet-stream", bodyBytes, bodyOf ('a', writes, &gate, true), take);
    gate.entered.get_future().wait();
    ask (2, 'a', writes, take);
    ask (3, 'a', writes, take);
    gate.opened.set_value();

    std::set<uint32_t> ids;

    for (int i = 0; i < 3; ++i)
    {
        const auto frame = next();
        EXPECT_EQ (frame.type, (char) view::ToView::resource);
        ASSERT_GE (frame.payload.size(), 5u);
        EXPECT_EQ (frame.payload[4], 0) << "found";
        ids.insert (frame.id());
    }

    EXPECT_EQ (ids, (std::set<uint32_t> { 1, 2, 3 }));
    EXPECT_TRUE (noBodyLeft());

    ask (4, 'a', writes, take);
    EXPECT_EQ (nextBodies (1), std::vector<uint32_t> { 4 });
    EXPECT_EQ (writes, 2);
    release (4);
    EXPECT_TRUE (noBodyLeft());
}

// Closing the view while one body is written and others are held and waiting leaves no body
// open once the body thread has finished.
TEST_F (SharedBodies, ClosingWithBodiesWrittenHeldAndWaitingLeavesNoneOpen)
{
    std::atomic<int> writes { 0 };
    ask (1, 'a', writes);
    nextBodies (1);

    Gate gate;
    ask (2, 'b', writes, {}, &gate);
    gate.entered.get_future().wait();
    ask (3, 'c', writes);

    process->close();
    gate.opened.set_value();
    EXPECT_TRUE (noBodyLeft());
    EXPECT_EQ (writes, 2);
}

} // namespace
