/*
 * Builds the surroundings a test needs on disk and judges what a run left in them. Model folders,
 * FAT volumes and tmpfs mounts are made in constructors and taken down in destructors, so each
 * lasts for one scope. Contents go in and out as raw bytes, so a snapshot shows even a single
 * changed byte. The remaining functions spell out the expected output and sort the names found
 * beside the active file into saves and staging copies.
 */
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace velmora_test {

namespace fs = std::filesystem;

std::string material_bytes(const std::string &name)
{
    std::string bytes = "# " + name + "\r\nnewmtl Orbanex\r\nKd 0.8 0.1 0.1\n\r\n\r\r\n";
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    // Text mode on Windows takes byte 0x1a as the end of a file, so a reader that stops there
    // loses the name behind it.
    return bytes + "\x1a" + name + "\n";
}

std::string random_bytes(std::mt19937 &random, std::size_t count)
{
    std::string bytes(count, '\0');
    for (std::size_t at = 0; at < count; at += 4) {
        const auto value = static_cast<std::uint32_t>(random());
        // Each draw fills four bytes, and the last copy is cut to what is left: a count of 6 takes
        // 4 bytes, then 2, and stays inside the string.
        std::memcpy(bytes.data() + at, &value, std::min<std::size_t>(4, count - at));
    }
    return bytes;
}

ModelFolder::ModelFolder(bool complete, const std::string &name, const fs::path &inside)
{
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real path.
    std::string pattern = (inside / "velmora-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    path_ = root_;
    // Tests work in path_, while the destructor removes root_. Without a name the two are the same
    // folder; with one, path_ lies inside root_ and goes with it.
    if (!name.empty()) {
        path_ /= name;
        fs::create_directory(path_);
    }
    if (!complete)
        return;
    write("Orbanex.mtl", OLD_ACTIVE);
    // The folder has to come before the variants, since opening a file for writing creates no
    // folders.
    make_folder("Textures");
    write("Textures/_withtex.mtl", WITHTEX);
    write("Textures/_notex.mtl", NOTEX);
}

ModelFolder::~ModelFolder()
{
    // If a test took the owner's permissions from the folder, its entries could not be removed, so
    // they are given back first. Both calls report into an error code, because a destructor must
    // not throw.
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
}

void ModelFolder::write(const std::string &relative, const std::string &bytes) const
{
    std::ofstream file(path_ / relative, std::ios::binary | std::ios::trunc);
    file << bytes;
    // Flushing here brings out a failed open or write, which the stream's destructor would
    // swallow.
    if (!file.flush())
        throw std::runtime_error("cannot write " + relative);
}

std::string ModelFolder::read(const std::string &relative) const
{
    std::ifstream file(path_ / relative, std::ios::binary | std::ios::ate);
    if (!file)
        throw std::runtime_error("cannot read " + relative);
    // The file was opened at its end, so the position is its size. An empty file gives an empty
    // string, as reading zero bytes succeeds.
    std::string bytes(static_cast<std::size_t>(file.tellg()), '\0');
    file.seekg(0);
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("cannot read " + relative);
    return bytes;
}

// A folder goes with all it holds, and a path that does not exist is no error.
void ModelFolder::remove(const std::string &relative) const
{
    fs::remove_all(path_ / relative);
}

void ModelFolder::make_folder(const std::string &relative) const
{
    fs::create_directories(path_ / relative);
}

std::map<std::string, std::string> ModelFolder::snapshot() const
{
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(path_)) {
        // Paths relative to path_ let snapshots of folders in different temporary places be
        // compared, with keys such as "Textures/_notex.mtl".
        const std::string relative = entry.path().lexically_relative(path_).string();
        entries[relative] = entry.is_directory() ? "<folder>" : read(relative);
    }
    return entries;
}

// Opens no file, so unlike snapshot() it also works where a file cannot be read.
std::set<std::string> ModelFolder::entry_names() const
{
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(path_))
        names.insert(entry.path().lexically_relative(path_).string());
    return names;
}

void run_command(const std::string &command, const std::string &why)
{
    // A shell that could not be started gives a nonzero result too, and so throws like a failed
    // command.
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error(why.empty() ? "failed: " + command : why + " (" + command + " failed)");
}

FatVolume::FatVolume(FatKind kind)
{
    std::string pattern = (fs::temp_directory_path() / "velmora-fat-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directory(path());
    // The image lies beside the mount point, not below it, where the mounted volume would hide it.
    const std::string image = (root_ / "fat.img").string();
    const std::string why = "cannot mount a FAT or exFAT image through FUSE: the tests need root, /dev/fuse, a loop "
                            "device for exFAT, and Debian's fusefat, dosfstools, exfat-fuse and exfatprogs, which "
                            "tools/setup.sh test installs";
    if (kind == FatKind::Fat) {
        run_command("truncate -s 64M '" + image + "' && mkfs.vfat '" + image + "' >/dev/null", why);
        run_command("fusefat -o rw+ '" + image + "' '" + path().string() + "' >/dev/null", why);
        // loop_device_ stays empty here, which tells the destructor that there is nothing to
        // detach.
        return;
    }
    run_command("truncate -s 64M '" + image + "' && mkfs.exfat '" + image + "' >/dev/null", why);
    // losetup picks a free device and prints its name. run_command passes on no output, so the
    // name goes through a file.
    const std::string device_file = (root_ / "device").string();
    run_command("losetup -f --show '" + image + "' >'" + device_file + "'", why);
    std::ifstream device(device_file);
    std::getline(device, loop_device_);
    // When a constructor throws, the object's destructor does not run, so the loop device and the
    // folder have to be released here.
    try {
        run_command("mount.exfat-fuse '" + loop_device_ + "' '" + path().string() + "' >/dev/null 2>&1", why);
    } catch (...) {
        (void)std::system(("losetup -d '" + loop_device_ + "'").c_str());
        fs::remove_all(root_);
        throw;
    }
}

FatVolume::~FatVolume()
{
    // Undone in reverse order: the mount uses the loop device, and the loop device uses the image
    // in root_.
    std::error_code ignored;
    (void)std::system(("umount '" + path().string() + "'").c_str());
    if (!loop_device_.empty())
        (void)std::system(("losetup -d '" + loop_device_ + "'").c_str());
    fs::remove_all(root_, ignored);
}

Tmpfs::Tmpfs(const fs::path &at) : path_(at)
{
    // root_ is set only for a folder made here. For a caller's folder it stays empty, and that
    // folder is left in place.
    if (path_.empty()) {
        std::string pattern = (fs::temp_directory_path() / "velmora-tmpfs-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        path_ = root_;
    }
    try {
        run_command("mount -t tmpfs -o size=16m velmora-test '" + path_.string() + "'",
                    "cannot mount a tmpfs: the tests need root");
    } catch (...) {
        std::error_code ignored;
        if (!root_.empty())
            fs::remove(root_, ignored);
        throw;
    }
}

Tmpfs::~Tmpfs()
{
    (void)std::system(("umount '" + path_.string() + "'").c_str());
    // Plain remove takes only an empty folder, so nothing on the tmpfs is deleted should the
    // unmount have failed.
    std::error_code ignored;
    if (!root_.empty())
        fs::remove(root_, ignored);
}

std::vector<std::string> lines_in(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        // Takes off one CR at most: "a\r\n\r\nb\r\n" gives "a", "" and "b", with no empty line
        // after the last line end.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool is_staging_copy(const std::string &name)
{
    // The whole name has to match, so 15 or 17 digits, capitals or an ending other than ".part"
    // are refused.
    static const std::regex form(R"(\.Orbanex\.mtl\.[0-9a-f]{16}(\.part)?)");
    return std::regex_match(name, form);
}

bool is_save(const std::string &name)
{
    // The number may not begin with a zero: "Orbanex.mtl.2.bak" is a save, "Orbanex.mtl.02.bak" is
    // not.
    static const std::regex form(R"(Orbanex\.mtl(\.[1-9][0-9]*)?\.bak)");
    return std::regex_match(name, form);
}

std::map<std::string, std::string> after_first_switch(std::map<std::string, std::string> files,
                                                      const std::string &variant)
{
    // The save has to be taken before the next line overwrites the active entry. at() throws when
    // there is no active file. The map is a copy, so the caller's stays as it was.
    files[FIRST_SAVE] = files.at("Orbanex.mtl");
    files["Orbanex.mtl"] = variant;
    return files;
}

void PlantedCopies::plant(const ModelFolder &folder) const
{
    folder.write(abandoned, OLD_ACTIVE);
    folder.write(in_use, OLD_ACTIVE);
    for (const std::string &name : other_forms)
        folder.write(name, OLD_ACTIVE);
}

std::set<std::string> PlantedCopies::entries_after_a_switch() const
{
    // The abandoned copy is left out, so a switch is expected to have removed it. FIRST_SAVE is
    // also among the other forms, and the set holds it once.
    std::set<std::string> entries = SWITCHED_ENTRIES;
    entries.insert(in_use);
    entries.insert(other_forms.begin(), other_forms.end());
    return entries;
}

std::string wrong_after_a_kill(const ModelFolder &folder, const std::set<std::string> &looks,
                               const std::string &active_before, const std::string &brought)
{
    const std::string active = folder.read("Orbanex.mtl");
    if (active != active_before && active != brought)
        return "Orbanex.mtl holds " + std::to_string(active.size()) + " bytes of neither look";
    std::set<std::string> saved;
    for (const std::string &name : folder.entry_names()) {
        const bool model = MODEL_ENTRIES.count(name) != 0;
        if (!model && !is_save(name) && !is_staging_copy(name))
            return name + " is left, which is neither a save nor a staging copy";
        // The variants' contents are not looked at here, and the active file was checked above.
        if (model)
            continue;
        // Under Wine, a copy marked for deletion goes as the Wine server closes a killed program's
        // files, which may be while it is looked at.
        if (is_staging_copy(name) && !fs::exists(folder.path() / name))
            continue;
        std::string bytes;
        // The copy can also vanish between the check above and this read. Only a staging copy that
        // is now gone is excused; any other failed read is thrown on.
        try {
            bytes = folder.read(name);
        } catch (const std::runtime_error &) {
            if (is_staging_copy(name) && !fs::exists(folder.path() / name))
                continue;
            throw;
        }
        // The new bytes do not count for a save unless they are among the looks, whereas a staging
        // copy may hold them.
        if (is_save(name) && looks.count(bytes) == 0)
            return name + " holds " + std::to_string(bytes.size()) + " bytes of no look";
        if (is_save(name) && !saved.insert(bytes).second)
            return name + " holds a look that another save holds";
        // A copy killed the moment it was made, before Windows could be told to remove it as its
        // run ends, is empty: the next run removes it, as any copy that a killed run left.
        if (is_staging_copy(name) && !bytes.empty() && bytes != brought && looks.count(bytes) == 0)
            return "the staging copy " + name + " holds " + std::to_string(bytes.size()) + " bytes of no look";
    }
    return "";
}

::testing::AssertionResult SameBytes(const char *actual_expression, const char *expected_expression,
                                     const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // Given both ends, mismatch stops at the shorter text: "abc" against "abcd" parts at offset 3.
    const auto parted = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure() << actual_expression << " differs from " << expected_expression << ": "
                                         << actual.size() << " bytes against " << expected.size()
                                         << ", first difference at offset " << (parted.first - actual.begin());
}

// copy_failure_reason compares this byte for byte, so the two spaces before the last "2" count as
// much as the words.
std::string banner()
{
    return "\r\n"
           "Velmora 1.0, written by the Velmora developers\r\n"
           "No web site: the guide that came with Velmora tells all\r\n"
           "\r\n"
           "Welcome to Orbanex Velmora.\r\n"
           "Press \"1\" to switch to your own Design and confirm with Enter.\r\n"
           "Press \"2\" to switch to reset to colors and confirm with Enter.\r\n"
           "\r\n"
           "\r\n"
           "Herzlich Willkommen zum Velmora fuer den Orbanex.\r\n"
           "Druecke \"1\", um dein eigenes Design auszuwaehlen und bestaetige mit Enter.\r\n"
           "Druecke  \"2\", um zu den Standardfarben zurueckzukehren und bestaetige mit Enter\r\n"
           "\r\n";
}

std::string form_line(const std::string &text)
{
    return text + (under_launcher() ? "\r\n" : "\n");
}

std::string copy_failed_line(const std::string &reason, const std::string &line_end)
{
    return "_notex.mtl could not be copied to Orbanex.mtl:" + line_end + reason + "." + line_end +
           "Programm will terminate now." + line_end;
}

std::string copy_failure_reason(const std::string &output)
{
    // The reason is a single line and is caught without its closing full stop, though stops inside
    // it are kept.
    static const std::regex lines("_notex\\.mtl could not be copied to Orbanex\\.mtl:\r\n([^\r\n]+)\\.\r\n"
                                  "Programm will terminate now\\.\r\n");
    // Output shorter than the banner compares as different, so the substr below never starts past
    // the end.
    if (output.compare(0, banner().size(), banner()) != 0)
        return "";
    // The match points into this string, so it needs a name and has to outlive the use of reason.
    const std::string last_lines = output.substr(banner().size());
    std::smatch reason;
    return std::regex_match(last_lines, reason, lines) ? reason[1].str() : "";
}

std::string variant_path(const std::string &name)
{
    return std::string("Textures") + (under_launcher() ? "\\" : "/") + name;
}

std::string kept_line(const std::string &save)
{
    return form_line("Kept the earlier Orbanex.mtl as " + save);
}

void set_modified(const fs::path &path, std::int64_t seconds, long nanoseconds)
{
    // The first entry is the access time, which is left alone. For a symbolic link, the flag below
    // sets the time of the link itself, not of its target.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the time of " + path.string());
}

bool within(std::chrono::milliseconds time, const std::function<bool()> &holds)
{
    for (const auto deadline = std::chrono::steady_clock::now() + time; std::chrono::steady_clock::now() < deadline;) {
        if (holds())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches an event that came during the final sleep. With a time of zero this is
    // the only look.
    return holds();
}

std::string not_found_line(const std::string &variant, const std::string &line_end)
{
    return variant + " was not found in Textures folder. Programm will terminate now." + line_end;
}

} // namespace velmora_test
