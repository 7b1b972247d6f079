// A store that keeps one file per key under a root folder; '/' in a key makes
// sub-folders ("c/0/1" is the file <root>/c/0/1), which is the layout Zarr
// writers use on a local disk.
//
// Keys come from outside (metadata documents, callers), so every key is checked
// before it becomes a path: it must be one or more '/'-separated names, each
// non-empty, neither "." nor "..", without a backslash or a NUL character, and
// not beginning with the reserved marker of temporary files (kTempMarker). Any
// other key (an absolute path, "a//b", "a/../b", ...) is rejected with
// zarr::error and never reaches the file system.
//
// - read_range and size read only what they need (one open, fstat, and pread
//   of the requested bytes), with the same bounds checks and messages as the
//   base class.
// - write puts the value into a new temporary file in the key's folder, syncs
//   it and renames it over the key, so a reader sees the old value or the new
//   one, never part of one. Folders are created as needed.
// - An absent key (no such file, or a folder in its place) is an empty
//   optional; erase of an absent key does nothing. Folders left empty by erase
//   stay on disk but never show in a listing.
// - list_prefix and list_dir use '/' as the delimiter and return sorted lists;
//   files with names no key can have (temporaries, names with a backslash) are
//   not listed, and folder links are not descended into.
//
// The store keeps no state besides its root; it may be used from several
// threads at once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "store.hpp"

namespace zarr {

class DirectoryStore : public Store {
public:
    // File names that begin with this are temporaries of unfinished writes.
    static constexpr std::string_view kTempMarker = ".zarr-tmp-";

    // The root need not exist yet; the first write creates it.
    explicit DirectoryStore(std::filesystem::path root)
        : root_(std::filesystem::absolute(std::move(root))) {}

    const std::filesystem::path& root() const { return root_; }

    std::optional<Bytes> read(std::string_view key) override {
        return read_part("read", key, ByteRange::full());
    }

    std::optional<Bytes> read_range(std::string_view key, ByteRange range) override {
        return read_part("read_range", key, range);
    }

    std::optional<size_t> read_into(std::string_view key, ByteRange range, Bytes& buf) override {
        const char* op = range.kind == ByteRange::Kind::full ? "read" : "read_range";
        std::optional<size_t> n;
        read_with(op, key, range, [&](size_t len) {
            if (buf.size() < len) resize_buffer(buf, len, false);
            n = len;
            return buf.data();
        });
        return n;
    }

    std::optional<uint64_t> size(std::string_view key) override {
        return file_size("size", key);
    }

    bool exists(std::string_view key) override { return file_size("exists", key).has_value(); }

    void write(std::string_view key, Bytes value) override {
        namespace fs = std::filesystem;
        const fs::path path = key_path("write", key);
        const fs::path folder = path.parent_path();
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) fail("write", key, "cannot create its folder", ec.value());

        static std::atomic<unsigned long long> counter{0};
        fs::path tmp;
        int fd = -1;
        while (fd < 0) {
            tmp = folder / (std::string(kTempMarker) + std::to_string(::getpid()) + "-" +
                            std::to_string(counter.fetch_add(1)));
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST && errno != EINTR)
                fail("write", key, "cannot create a temporary file", errno);
        }
        File file(fd);
        const uint8_t* p = value.data();
        std::size_t left = value.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                discard(tmp, "write", key, "cannot write", errno);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0) discard(tmp, "write", key, "cannot sync", errno);
        if (file.close() != 0) discard(tmp, "write", key, "cannot close", errno);
        if (::rename(tmp.c_str(), path.c_str()) != 0)
            discard(tmp, "write", key, "cannot replace", errno);
    }

    void erase(std::string_view key) override {
        const std::filesystem::path path = key_path("erase", key);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            if (absent_errno(errno)) return;
            fail("erase", key, "cannot stat", errno);
        }
        if (!S_ISREG(st.st_mode)) return;  // a folder is not a key
        if (::unlink(path.c_str()) != 0 && !absent_errno(errno))
            fail("erase", key, "cannot remove", errno);
    }

    // Every key that begins with `prefix` (matched as a string), sorted.
    std::vector<std::string> list_prefix(std::string_view prefix) override {
        const Prefix pre = split_prefix("list_prefix", prefix);
        std::vector<std::string> out;
        scan("list_prefix", folder_of(pre), pre.name_start,
             [&](const std::string& name, bool is_file, const std::filesystem::path& path) {
                 if (is_file) {
                     out.push_back(pre.folder + name);
                 } else {
                     walk("list_prefix", path, pre.folder + name + "/", &out, false);
                 }
             });
        std::sort(out.begin(), out.end());
        return out;
    }

    // The keys that begin with `prefix` and have no '/' after it, and the
    // distinct `prefix + name + "/"` under which other keys lie; both sorted.
    // `prefix` is matched as a string: "a/" lists the folder a, "a/b" the keys
    // and folders in a whose names begin with b.
    DirListing list_dir(std::string_view prefix) override {
        const Prefix pre = split_prefix("list_dir", prefix);
        DirListing out;
        scan("list_dir", folder_of(pre), pre.name_start,
             [&](const std::string& name, bool is_file, const std::filesystem::path& path) {
                 if (is_file) {
                     out.keys.push_back(pre.folder + name);
                 } else if (walk("list_dir", path, std::string(), nullptr, true)) {
                     out.prefixes.push_back(pre.folder + name + "/");
                 }
             });
        std::sort(out.keys.begin(), out.keys.end());
        std::sort(out.prefixes.begin(), out.prefixes.end());
        return out;
    }

private:
    std::filesystem::path root_;

    // Owns a file descriptor.
    class File {
    public:
        explicit File(int fd) : fd_(fd) {}
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        ~File() {
            if (fd_ >= 0) ::close(fd_);
        }
        int get() const { return fd_; }
        int close() {
            const int rc = ::close(fd_);
            fd_ = -1;
            return rc;
        }

    private:
        int fd_;
    };

    // A prefix split at its last '/': the folder part (empty or ending in '/')
    // and the start of the names listed in it.
    struct Prefix {
        std::string folder;
        std::string name_start;
    };

    static bool absent_errno(int err) { return err == ENOENT || err == ENOTDIR; }

    // The reason a single name cannot be part of a key, or null when it can.
    static const char* bad_name(std::string_view name) {
        if (name.empty()) return "empty name";
        if (name == "." || name == "..") return "'.' and '..' are not allowed";
        if (name.find('\\') != std::string_view::npos) return "backslash";
        if (name.find('\0') != std::string_view::npos) return "NUL character";
        if (name.substr(0, kTempMarker.size()) == kTempMarker) return "reserved name";
        return nullptr;
    }

    // The reason a key is rejected, or null when it is valid.
    static const char* bad_key(std::string_view key) {
        if (key.empty()) return "empty key";
        if (key.front() == '/') return "absolute path";
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = key.find('/', start);
            const std::string_view name =
                key.substr(start, slash == std::string_view::npos ? slash : slash - start);
            if (const char* why = bad_name(name)) return why;
            if (slash == std::string_view::npos) return nullptr;
            start = slash + 1;
        }
    }

    // The key as it may appear in a message: control characters as \xNN.
    static std::string printable(std::string_view key) {
        std::string out;
        for (char c : key) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", u);
                out += buf;
            } else {
                out += c;
            }
        }
        return out;
    }

    [[noreturn]] static void fail(const char* op, std::string_view key, const char* what,
                                  int err) {
        throw error(std::string(op) + ": " + what + " \"" + printable(key) +
                    "\": " + std::generic_category().message(err));
    }

    [[noreturn]] static void discard(const std::filesystem::path& tmp, const char* op,
                                     std::string_view key, const char* what, int err) {
        ::unlink(tmp.c_str());
        fail(op, key, what, err);
    }

    std::filesystem::path key_path(const char* op, std::string_view key) const {
        if (const char* why = bad_key(key))
            throw error(std::string(op) + ": invalid key \"" + printable(key) + "\" (" + why +
                        ")");
        return root_ / std::filesystem::path(std::string(key));
    }

    Prefix split_prefix(const char* op, std::string_view prefix) const {
        const std::size_t slash = prefix.rfind('/');
        Prefix out;
        if (slash != std::string_view::npos) out.folder = std::string(prefix.substr(0, slash + 1));
        out.name_start = std::string(prefix.substr(slash == std::string_view::npos ? 0 : slash + 1));
        const char* why = nullptr;
        if (!out.folder.empty()) why = bad_key(prefix.substr(0, slash));
        if (!why && out.name_start.find('\\') != std::string::npos) why = "backslash";
        if (!why && out.name_start.find('\0') != std::string::npos) why = "NUL character";
        if (why)
            throw error(std::string(op) + ": invalid prefix \"" + printable(prefix) + "\" (" +
                        why + ")");
        return out;
    }

    // Size of the file under a key; empty when there is none.
    std::optional<uint64_t> file_size(const char* op, std::string_view key) const {
        const std::filesystem::path path = key_path(op, key);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            if (absent_errno(errno)) return std::nullopt;
            fail(op, key, "cannot stat", errno);
        }
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        return static_cast<uint64_t>(st.st_size);
    }

    // Reads the bytes of `range` from the file under a key: the size comes
    // from the open file, so the bounds are checked against the value read.
    std::optional<Bytes> read_part(const char* op, std::string_view key, ByteRange range) const {
        std::optional<Bytes> out;
        read_with(op, key, range, [&](size_t len) {
            out.emplace(len);
            return out->data();
        });
        return out;
    }

    // The same, into room(length), which returns where the bytes go; room is
    // not called when the key is absent.
    template <class Room>
    void read_with(const char* op, std::string_view key, ByteRange range, Room&& room) const {
        const std::filesystem::path path = key_path(op, key);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (absent_errno(errno)) return;
            fail(op, key, "cannot open", errno);
        }
        File file(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) fail(op, key, "cannot stat", errno);
        if (!S_ISREG(st.st_mode)) return;  // a folder is not a key
        const detail::Span part =
            detail::resolve_range(key, range, static_cast<uint64_t>(st.st_size));
        const std::size_t len = static_cast<std::size_t>(part.length);
        uint8_t* out = room(len);
        std::size_t done = 0;
        while (done < len) {
            const ssize_t n = ::pread(fd, out + done, len - done,
                                      static_cast<off_t>(part.start + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(op, key, "cannot read", errno);
            }
            if (n == 0) fail(op, key, "file shrank while reading", EIO);
            done += static_cast<std::size_t>(n);
        }
    }

    // Calls f(name, is_file, path) for each regular file (links to files
    // included) and each real folder in `folder` whose name can be part of a key
    // and begins with `name_start`; links to folders are left out, so a walk
    // never loops. A folder that does not exist has no entries.
    template <class F>
    static void scan(const char* op, const std::filesystem::path& folder,
                     std::string_view name_start, F&& f) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (bad_name(name) || name.compare(0, name_start.size(), name_start) != 0) continue;
            std::error_code kind_ec;
            if (it->is_regular_file(kind_ec)) {
                f(name, true, it->path());
            } else if (!it->is_symlink(kind_ec) && it->is_directory(kind_ec)) {
                f(name, false, it->path());
            }
        }
        if (ec && !absent_errno(ec.value()))
            throw error(std::string(op) + ": cannot list folder " + folder.string() + ": " +
                        ec.message());
    }

    std::filesystem::path folder_of(const Prefix& pre) const {
        return pre.folder.empty() ? root_ : root_ / std::filesystem::path(pre.folder);
    }

    // Appends the keys below `folder`, prefixed with `key_prefix`, to `out`
    // (when given); with `first_only`, stops at the first. Returns whether
    // there is any key below `folder`.
    static bool walk(const char* op, const std::filesystem::path& folder,
                     const std::string& key_prefix, std::vector<std::string>* out,
                     bool first_only) {
        bool found = false;
        bool done = false;
        scan(op, folder, "", [&](const std::string& name, bool is_file,
                                 const std::filesystem::path& path) {
            if (done) return;
            if (is_file) {
                found = true;
                if (out) out->push_back(key_prefix + name);
            } else if (walk(op, path, key_prefix + name + "/", out, first_only)) {
                found = true;
            }
            done = found && first_only;
        });
        return found;
    }
};

}  // namespace zarr
