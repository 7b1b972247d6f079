// Command-line access to a DirectoryStore, for tests that compare it with
// other Zarr implementations. Values are printed as lowercase hex on one line.
//
//   zarr_store_tool list <root> [prefix]       every key (list_prefix), one a line
//   zarr_store_tool dir <root> <prefix>        list_dir: "key <k>" / "prefix <p>" lines
//   zarr_store_tool read <root> <key>          the whole value
//   zarr_store_tool range <root> <key> <offset> <length>
//   zarr_store_tool suffix <root> <key> <length>
//   zarr_store_tool size <root> <key>          decimal byte count
//   zarr_store_tool many <root> <key> <offset> <length> [<key> <offset> <length> ...]
//                                              read_many of slices, one line each
//
// Exit status: 0 done; 2 absent key ("absent" on stdout); 1 a zarr::error
// (its message on stderr); 64 bad usage.
#include <libzarr/directory_store.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int usage() {
    std::cerr << "usage: zarr_store_tool list|dir|read|range|suffix|size|many <root> ...\n";
    return 64;
}

uint64_t number(const char* s) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno || end == s || *end || s[0] == '-') throw std::invalid_argument(s);
    return v;
}

// Prints a value as hex, or "absent"; returns the exit status.
int print(const std::optional<zarr::Bytes>& value) {
    if (!value) {
        std::cout << "absent\n";
        return 2;
    }
    static const char digits[] = "0123456789abcdef";
    std::string line;
    line.reserve(value->size() * 2 + 1);
    for (uint8_t b : *value) {
        line += digits[b >> 4];
        line += digits[b & 15];
    }
    std::cout << line << '\n';
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    zarr::DirectoryStore store(argv[2]);
    if (cmd == "list" && argc <= 4) {
        for (const auto& k : store.list_prefix(argc == 4 ? argv[3] : "")) std::cout << k << '\n';
        return 0;
    }
    if (cmd == "dir" && argc == 4) {
        const zarr::DirListing d = store.list_dir(argv[3]);
        for (const auto& k : d.keys) std::cout << "key " << k << '\n';
        for (const auto& p : d.prefixes) std::cout << "prefix " << p << '\n';
        return 0;
    }
    if (cmd == "read" && argc == 4) return print(store.read(argv[3]));
    if (cmd == "range" && argc == 6)
        return print(store.read_range(argv[3], zarr::ByteRange::slice(number(argv[4]), number(argv[5]))));
    if (cmd == "suffix" && argc == 5)
        return print(store.read_range(argv[3], zarr::ByteRange::suffix(number(argv[4]))));
    if (cmd == "size" && argc == 4) {
        const auto n = store.size(argv[3]);
        if (!n) return print(std::nullopt);
        std::cout << *n << '\n';
        return 0;
    }
    if (cmd == "many" && argc >= 3 && (argc - 3) % 3 == 0) {
        std::vector<zarr::ReadRequest> reqs;
        for (int i = 3; i < argc; i += 3)
            reqs.push_back({argv[i], zarr::ByteRange::slice(number(argv[i + 1]), number(argv[i + 2]))});
        int status = 0;
        for (const auto& v : store.read_many(reqs)) status = std::max(status, print(v));
        return status;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const zarr::error& e) {
        std::cerr << e.what() << '\n';
        return 1;
    } catch (const std::invalid_argument& e) {
        std::cerr << "not a number: " << e.what() << '\n';
        return usage();
    }
}
