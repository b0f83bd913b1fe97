#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "loader/platform.h"

namespace qor::loader::platform {

namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

std::string failure(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + error_text(error);
}

// The descriptor's path in /proc, made distinct by `variant` extra "./" steps.
std::string descriptor_name(File file, unsigned variant) {
    std::string name = "/proc/self/fd/";
    for (unsigned i = 0; i < variant; ++i) name += "./";
    return name + std::to_string(file.descriptor);
}

// Whether the loaded object's dynamic section lies in a mapping of the file `identity`
// describes. That file is held open, so no other file can have its numbers meanwhile.
bool maps_file(void* module, const struct stat& identity) {
    link_map* map = nullptr;
    if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return false;
    const auto where = reinterpret_cast<std::uintptr_t>(map->l_ld);
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return false;
    bool same = false;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long from = 0, to = 0, offset = 0, inode = 0;
        unsigned major_number = 0, minor_number = 0;
        if (std::sscanf(line, "%lx-%lx %*s %lx %x:%x %lu", &from, &to, &offset, &major_number, &minor_number, &inode) != 6)
            continue;
        if (where < from || where >= to) continue;
        same = makedev(major_number, minor_number) == identity.st_dev && inode == identity.st_ino;
        break;
    }
    std::fclose(maps);
    return same;
}

}  // namespace

const char* const kModuleSuffix = ".so";

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> default_cache_base() {
    // A relative $XDG_CACHE_HOME is invalid and ignored, as the base-directory rules ask; a
    // relative $HOME would put the cache wherever the host happens to run.
    if (auto cache = environment("XDG_CACHE_HOME"); cache && cache->starts_with('/')) return *cache;
    if (auto home = environment("HOME"); home && home->starts_with('/')) return join_path(*home, ".cache");
    return std::nullopt;
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.ends_with('/')) return folder + name;
    return folder + "/" + name;
}

std::expected<void, std::string> create_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(failure("nedá sa vytvoriť priečinok", path, ec.value()));
    return {};
}

std::optional<File> open_for_test(const std::string& path) {
    // Non-blocking, so that a FIFO planted at the path cannot stall the host; only a regular
    // file is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return File{fd};
}

std::int64_t file_size(File file) {
    struct stat info {};
    if (::fstat(file.descriptor, &info) != 0) return -1;
    return info.st_size;
}

std::int64_t read_some(File file, void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(file.descriptor, buffer, size);
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

void close(File& file) {
    if (file.descriptor >= 0) ::close(file.descriptor);
    file.descriptor = -1;
}

std::expected<File, std::string> create_new(const std::string& path) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        // The name carries our process id: what lies there is a leftover of an earlier process
        // with the same id, or planted. Remove the entry itself (never what a link points to).
        ::unlink(path.c_str());
        fd = ::open(path.c_str(), flags, 0644);
    }
    if (fd < 0) return std::unexpected(failure("nedá sa vytvoriť", path, errno));
    return File{fd};
}

std::expected<void, std::string> write_all(File file, const void* bytes, std::size_t size, const std::string& path) {
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t n = ::write(file.descriptor, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(failure("zápis", path, n < 0 ? errno : EIO));
        p += n;
        size -= size_t(n);
    }
    return {};
}

std::expected<void, std::string> flush_to_disk(File file, const std::string& path) {
    if (::fsync(file.descriptor) != 0) return std::unexpected(failure("zápis na disk", path, errno));
    return {};
}

std::expected<void, std::string> rename_replacing(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(failure("premenovanie na", to, errno));
    return {};
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

std::expected<void*, std::string> load_module(File tested, const std::string& path) {
    // The dynamic loader opens the descriptor's own file, so a rename over `path` after the
    // digest test changes nothing. But it returns an already loaded object when the name
    // matches one under which that object was opened or found (any earlier load through a
    // descriptor of that number), so every attempt uses a name of its own, and only an object
    // mapped from the very file we hold open is taken.
    struct stat identity {};
    if (::fstat(tested.descriptor, &identity) != 0) return std::unexpected("dlopen: chyba " + failure("fstat", path, errno));
    static std::atomic<unsigned> names_used{0};
    std::string error;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = descriptor_name(tested, names_used.fetch_add(1) % 1000);
        ::dlerror();
        void* module = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* why = ::dlerror();
            return std::unexpected(std::string("dlopen: chyba ") + (why ? why : path));
        }
        if (maps_file(module, identity)) return module;
        ::dlclose(module);
        error = "dlopen: chyba " + path + ": another module already has this name or file identity";
    }
    return std::unexpected(error);
}

void* find_symbol(void* module, const char* name) { return ::dlsym(module, name); }

std::uint64_t process_id() { return std::uint64_t(::getpid()); }

void append_line(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) return;
    File file{fd};
    (void)write_all(file, line.data(), line.size(), path);
    close(file);
}

}  // namespace qor::loader::platform
