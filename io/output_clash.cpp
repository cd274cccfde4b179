#include "io/output_clash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "io/exit_codes.h"
#include "io/file_io.h"

namespace {

struct Identity {
    bool exists = false;
    bool character_device = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;  // where it does not exist: the absolute path writing would create
};

Identity identify(const std::string& path)
{
    Identity id;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.character_device = S_ISCHR(st.st_mode);
        id.device = st.st_dev;
        id.inode = st.st_ino;
        return id;
    }
    // Not there yet, or a link to nothing: writing creates the file the
    // links lead to.
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const std::string target = link_target(absolute.string());
    const fs::path p = target.empty() ? absolute : fs::path(target);
    const fs::path canonical = fs::weakly_canonical(p, ec);
    id.path = (ec ? p.lexically_normal() : canonical).string();
    return id;
}

bool same_file(const Identity& a, const Identity& b)
{
    if (a.exists != b.exists)
        return false;
    if (a.exists)
        return !a.character_device && a.device == b.device && a.inode == b.inode;
    return a.path == b.path;
}

}  // namespace

std::string output_clash(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs,
                         bool check_stdout)
{
    struct Output {
        std::string name;
        Identity id;
    };
    std::vector<Output> named;
    for (const NamedFile& f : outputs)
        named.push_back(Output{f.what + " " + escaped(f.path), identify(f.path)});
    // Standard output matters when the shell sent it to a file, or to a
    // pipe that an output names too (--wav /dev/stdout): what the program
    // prints would be mixed into that output. A terminal can be written
    // beside the others.
    struct stat st;
    if (check_stdout && ::fstat(STDOUT_FILENO, &st) == 0 &&
        (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        Identity id;
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        named.push_back(Output{"standard output", id});
    }

    for (const NamedFile& input : inputs) {
        const Identity in = identify(input.path);
        for (const Output& out : named)
            if (same_file(out.id, in))
                return "refusing to write " + out.name + ": it is " + input.what + " " + escaped(input.path);
    }
    for (size_t i = 0; i < named.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (same_file(named[i].id, named[j].id))
                return "refusing to write " + named[i].name + ": it is also " + named[j].name;
    return {};
}
