#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

/// Folder part of a path: "." for a bare name, "/" for a file in the root.
inline std::string folderOfPath(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
    {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

/// The file a path names, for comparing two paths: its device and inode when it exists, otherwise its
/// resolved folder and its name.
struct FileIdentity
{
    bool m_exists = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::string m_resolved;
};

inline FileIdentity identifyFile(const std::string& path)
{
    FileIdentity identity;
    struct stat info;
    if (::stat(path.c_str(), &info) == 0)
    {
        identity.m_exists = true;
        identity.m_device = info.st_dev;
        identity.m_inode = info.st_ino;
        return identity;
    }
    const std::string folder = folderOfPath(path);
    char* resolved = ::realpath(folder.c_str(), nullptr);
    identity.m_resolved = resolved != nullptr ? std::string(resolved) : folder;
    std::free(resolved);
    const std::size_t slash = path.find_last_of('/');
    identity.m_resolved += "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
    return identity;
}

/// Whether two paths name the same file, whatever their spelling (links, "./", "..").
inline bool isSameFile(const std::string& a, const std::string& b)
{
    const FileIdentity first = identifyFile(a);
    const FileIdentity second = identifyFile(b);
    if (first.m_exists != second.m_exists)
    {
        return false;
    }
    if (first.m_exists)
    {
        return first.m_device == second.m_device && first.m_inode == second.m_inode;
    }
    return first.m_resolved == second.m_resolved;
}

/// An output file that is written under a temporary name in its destination's folder and renamed into
/// place only by commit(), so a failed run leaves any earlier file at the destination untouched. A path
/// that names something other than a regular file (a device such as /dev/null, a pipe) is written
/// directly, since it cannot be replaced.
class StagedFile
{
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    /// Removes the temporary file unless it was committed.
    ~StagedFile() { discard(); }

    /// Creates the file to write; false with errno set when that is not possible.
    bool open(const std::string& destination)
    {
        m_destination = destination;
        // Through a symbolic link the file it names is replaced, as a direct write would change it.
        struct stat linkInfo;
        if (::lstat(destination.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode))
        {
            char* target = ::realpath(destination.c_str(), nullptr);
            if (target != nullptr)
            {
                m_destination = target;
                std::free(target);
            }
        }
        struct stat info;
        const bool exists = ::stat(m_destination.c_str(), &info) == 0;
        if (exists && !S_ISREG(info.st_mode))
        {
            m_writePath = m_destination;
            m_staged = false;
            return true;
        }
        const std::string name = m_destination.substr(m_destination.find_last_of('/') + 1);
        std::string pattern = folderOfPath(m_destination) + "/." + name + ".XXXXXX";
        const int descriptor = ::mkstemp(&pattern[0]);
        if (descriptor < 0)
        {
            return false;
        }
        // mkstemp makes the file private; the result gets the mode a new file would get, or keeps the mode
        // of the file it replaces.
        mode_t mode = info.st_mode & 07777;
        if (!exists)
        {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        ::fchmod(descriptor, mode);
        ::close(descriptor);
        m_writePath = pattern;
        m_staged = true;
        return true;
    }

    /// Where to write until commit().
    const std::string& writePath() const { return m_writePath; }

    /// Moves the written file into place; false with errno set when the rename fails.
    bool commit()
    {
        if (!m_staged)
        {
            return true;
        }
        if (std::rename(m_writePath.c_str(), m_destination.c_str()) != 0)
        {
            return false;
        }
        m_staged = false;
        return true;
    }

    /// Removes the temporary file (errno is kept); nothing for a direct or committed file.
    void discard()
    {
        if (m_staged)
        {
            const int savedErrno = errno;
            std::remove(m_writePath.c_str());
            errno = savedErrno;
            m_staged = false;
        }
    }

private:
    std::string m_destination;
    std::string m_writePath;
    bool m_staged = false;
};
