#pragma once

// What a process holds of the take bodies the program hands its view: the memfds named
// "vellora-body", read from /proc. For the gui tests and the bridge benchmark (Linux only).

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vellora::test
{

inline bool isTakeBody (const std::string& linkTarget)
{
    return linkTarget.find ("memfd:vellora-body") != std::string::npos;
}

// Inode and size of every take body the process holds open.
inline void addOpenTakeBodies (int pid, std::map<ino_t, off_t>& bodies)
{
    const auto folder = "/proc/" + std::to_string (pid) + "/fd/";

    if (auto* dir = opendir (folder.c_str()))
    {
        while (auto* entry = readdir (dir))
        {
            char target[256] = {};
            const auto path = folder + entry->d_name;
            struct stat info {};

            if (readlink (path.c_str(), target, sizeof (target) - 1) > 0 && isTakeBody (target)
                && ::stat (path.c_str(), &info) == 0)
                bodies[info.st_ino] = info.st_size;
        }

        closedir (dir);
    }
}

// The process's direct children, whichever of its threads started them.
inline std::vector<int> childrenOf (int parent)
{
    std::vector<int> children;

    if (auto* dir = opendir ("/proc"))
    {
        while (auto* entry = readdir (dir))
        {
            const int pid = std::atoi (entry->d_name);
            std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
            std::string text;

            if (pid <= 0 || ! std::getline (stat, text))
                continue;

            const auto close = text.rfind (')');
            int ppid = 0;
            char state = 0;

            if (close != std::string::npos && std::sscanf (text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
                children.push_back (pid);
        }

        closedir (dir);
    }

    return children;
}

} // namespace vellora::test
