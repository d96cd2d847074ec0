// A model folder made for one test in a temporary directory, and the texts Velmora writes.
#ifndef VELMORA_TESTS_VELMORA_FIXTURE_H
#define VELMORA_TESTS_VELMORA_FIXTURE_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace velmora_test {

// Material files are opaque bytes to Velmora, so the test variants hold every byte value and
// every kind of line end: any text-mode translation on the way shows as a difference.
std::string material_bytes(const std::string &name);
inline const std::string OLD_ACTIVE = material_bytes("the active file before the switch");
inline const std::string WITHTEX = material_bytes("own design");
inline const std::string NOTEX = material_bytes("standard colours");

// `count` bytes from `random`, as a large variant.
std::string random_bytes(std::mt19937 &random, std::size_t count);

class ModelFolder {
  public:
    // With `complete`: the active file "Orbanex.mtl" and both variants in "Textures". The folder
    // is named `name` where one is given, inside a temporary directory of its own, which lies in
    // `inside` where that is given.
    explicit ModelFolder(bool complete = true, const std::string &name = "",
                         const std::filesystem::path &inside = std::filesystem::temp_directory_path());
    ~ModelFolder();
    ModelFolder(const ModelFolder &) = delete;
    ModelFolder &operator=(const ModelFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    void write(const std::string &relative, const std::string &bytes) const;
    std::string read(const std::string &relative) const;
    void remove(const std::string &relative) const;
    void make_folder(const std::string &relative) const;

    // Every entry below the folder: its relative path and its bytes, or "<folder>".
    std::map<std::string, std::string> snapshot() const;
    // The relative paths of every entry below the folder.
    std::set<std::string> entry_names() const;

  private:
    std::filesystem::path root_;
    std::filesystem::path path_;
};

// Runs a command of the system's own through the shell; throws, saying `why` where given, when it fails.
void run_command(const std::string &command, const std::string &why = "");

// A FAT file system, as on a USB stick, mounted through FUSE for as long as it lives: no hard links,
// no permission bits, no attributes, no nameless files, no rename that refuses to replace. FAT
// through fusefat, or exFAT through exfat-fuse, which reads the image through a loop device.
enum class FatKind { Fat, Exfat };
class FatVolume {
  public:
    explicit FatVolume(FatKind kind = FatKind::Fat);
    ~FatVolume();
    FatVolume(const FatVolume &) = delete;
    FatVolume &operator=(const FatVolume &) = delete;
    std::filesystem::path path() const { return root_ / "mounted"; }

  private:
    std::filesystem::path root_;
    std::string loop_device_; // exFAT's, while it is attached
};

// A new, empty tmpfs mounted at `at`, a folder that exists, or at a new folder of its own, for as
// long as it lives. A fresh tmpfs numbers its files from the same start as any other: its first file
// has the inode number of another fresh tmpfs's first file.
class Tmpfs {
  public:
    explicit Tmpfs(const std::filesystem::path &at = {});
    ~Tmpfs();
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path root_; // the folder of its own, if any
    std::filesystem::path path_;
};

// What a complete model folder holds.
inline const std::set<std::string> MODEL_ENTRIES = {"Orbanex.mtl", "Textures", "Textures/_notex.mtl",
                                                    "Textures/_withtex.mtl"};

// Where a switch keeps an active file that holds neither variant: the first save, and the next.
inline const std::string FIRST_SAVE = "Orbanex.mtl.bak";
inline const std::string SECOND_SAVE = "Orbanex.mtl.2.bak";

// What a complete model folder holds once a switch has replaced its first active file, which holds
// neither variant and so is kept.
inline const std::set<std::string> SWITCHED_ENTRIES = {"Orbanex.mtl", FIRST_SAVE, "Textures", "Textures/_notex.mtl",
                                                       "Textures/_withtex.mtl"};

// The entries of a complete model folder, `files`, after a switch to `variant` from its first active
// file: the variant in place, and the first active file kept.
std::map<std::string, std::string> after_first_switch(std::map<std::string, std::string> files,
                                                      const std::string &variant);

// The lines of a text, without their line ends (LF or CR LF).
std::vector<std::string> lines_in(const std::string &text);

// True when `name` has the form of the copy that a switch writes beside the active file.
bool is_staging_copy(const std::string &name);

// True when `name` has the form of a save of the active file.
bool is_save(const std::string &name);

// Files beside the active file as runs leave them: a copy that a killed run left behind, a copy
// that a running switch still has, and names of other forms, which are no copies at all.
struct PlantedCopies {
    std::string abandoned = ".Orbanex.mtl.0123456789abcdef";
    std::string in_use = ".Orbanex.mtl.fedcba9876543210";
    // Near misses of the copies' form that a player may well have, and the saves of earlier looks:
    // none of them is a copy.
    std::vector<std::string> other_forms = {".Orbanex.mtl.backup",
                                            "Orbanex.mtl.0123456789abcdef",
                                            ".Orbanex.mtl.0123456789abcdef.old",
                                            ".Orbanex.mtl.0123456789abcdef0",
                                            ".Orbanex.mtl.0123456789abcde",
                                            FIRST_SAVE};

    void plant(const ModelFolder &folder) const;
    // What the folder holds after a switch from its first active file: the model, the save, the copy
    // in use and the other forms.
    std::set<std::string> entries_after_a_switch() const;
};

// What a run that was killed may leave, given the looks that were in the folder before it (the active
// file's and the saves'), the active file's bytes before it, and the bytes it was to put in place:
// the active file whole, old or new; every save a whole look, none twice; staging copies whole or
// empty; and nothing else. Gives what is wrong, or "".
std::string wrong_after_a_kill(const ModelFolder &folder, const std::set<std::string> &looks,
                               const std::string &active_before, const std::string &brought);

// A rename that reports a failure, made so by the syscall tracer's `tracing` option on the process
// that renames: it took effect, or it did not while another program removed the copy. The switch
// ends with `exit_status`, and the active file holds `active_after`.
struct UncertainRenameCase {
    const char *name;
    const char *tracing;
    int exit_status;
    const std::string *active_after;
};

inline const UncertainRenameCase UNCERTAIN_RENAME_CASES[] = {
    {"ThatTookEffectIsASwitch", "--fail-rename-to", 0, &NOTEX},
    {"ThatDidNotWhileTheCopyWasRemovedIsAFailure", "--refuse-rename-to", 1, &OLD_ACTIVE},
};

// For EXPECT_PRED_FORMAT2: compares two contents without printing them, which for large files
// would take longer than the test. A difference is told by the sizes and the first offset where
// the contents part.
::testing::AssertionResult SameBytes(const char *actual_expression, const char *expected_expression,
                                     const std::string &actual, const std::string &expected);

// What Velmora writes, spelled out here rather than taken from the program. The dialogue ends its
// lines in CR LF; the command-line forms in the line end of the program's system.
std::string banner();
inline const std::string INVALID_INPUT = "Invalid Input\r\n";
std::string not_found_line(const std::string &variant, const std::string &line_end = "\r\n");
// A line of a command-line form.
std::string form_line(const std::string &text);
// The lines for the standard colours that could not be copied, for the given reason.
std::string copy_failed_line(const std::string &reason, const std::string &line_end = "\r\n");
// The reason in the "could not be copied" lines that follow the banner, or "" when the output is
// not the banner and such lines.
std::string copy_failure_reason(const std::string &output);

// A variant's path as the program names it, with its system's separator.
std::string variant_path(const std::string &name);
// The line with which a switch from the command line says where it kept the earlier active file.
std::string kept_line(const std::string &save);

// Gives the file at `path` the last-write time `seconds` and `nanoseconds` after 1970.
void set_modified(const std::filesystem::path &path, std::int64_t seconds, long nanoseconds);

// True once `holds` does, looked at every 20 ms; false when it still does not after `time`. For events
// that come a moment later, as the Wine server's closing of a killed program's files.
bool within(std::chrono::milliseconds time, const std::function<bool()> &holds);

// Names a parameterised test after the `name` of its case.
struct CaseName {
    template <typename Param> std::string operator()(const Param &test) const { return test.param.name; }
};

} // namespace velmora_test

#endif
