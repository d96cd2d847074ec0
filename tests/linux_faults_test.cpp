// Faults that only the Linux program can be put through: system calls made to fail for the program
// alone, refusals that need an ordinary user, special files, and what the switch keeps of the old
// active file.
#include "other_programs.h"
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio> // RENAME_EXCHANGE
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace velmora_test;
namespace fs = std::filesystem;

namespace {

constexpr uid_t NOBODY = 65534;
constexpr std::uint64_t EMPTY_PATH_FLAG = 0x1000; // AT_EMPTY_PATH
constexpr std::uint64_t EXCLUSIVE_FLAG = O_EXCL;
// The program reads files to compare in blocks of 64 KiB; the dynamic loader, which the sanitized
// build needs, reads less at a time.
constexpr std::uint64_t BLOCK_SIZE = 1 << 16;

struct InjectedCase {
    const char *name;
    std::vector<SystemCallFault> faults;
    std::function<void(const ModelFolder &)> prepare; // changes to the model folder, if any
    const char *reason;           // why the switch fails, or nullptr when another way must make it succeed
    bool kept_on_failure = false; // the switch fails after it kept the earlier file, whose save stays
};

const InjectedCase INJECTED_CASES[] = {
    // Failures: reported, and nothing changes.
    {"KernelCopyFails", {{"copy_file_range", EIO}}, nullptr, "Input/output error"},
    {"FallbackCopyFails", {{"copy_file_range", EXDEV}, {"sendfile", EIO}}, nullptr, "Input/output error"},
    {"FlushFails", {{"fsync", EIO}}, nullptr, "Input/output error"},
    // The save's copy is named before the switch's own copy, which gets its name only once the look
    // is kept.
    {"NamingACopyFails",
     {{"linkat", ENOSPC}},
     nullptr,
     "The earlier Orbanex.mtl could not be kept: No space left on device"},
    {"RenameFails", {{"renameat2", EBUSY, 4, RENAME_EXCHANGE}}, nullptr, "Device or resource busy", true},
    // A file system that knows no exchange (FUSE, a network share): the copy is renamed over.
    {"RenameFailsWithoutExchange",
     {{"renameat2", EINVAL, 4, RENAME_EXCHANGE}, {"rename", EBUSY}},
     nullptr,
     "Device or resource busy",
     true},
    {"VariantIsAPipe",
     {},
     [](const ModelFolder &folder) {
         folder.remove("Textures/_notex.mtl");
         ASSERT_EQ(mkfifo((folder.path() / "Textures/_notex.mtl").c_str(), 0644), 0);
     },
     "Not a regular file"},
    {"VariantIsADevice",
     {},
     [](const ModelFolder &folder) {
         folder.remove("Textures/_notex.mtl");
         fs::create_symlink("/dev/zero", folder.path() / "Textures/_notex.mtl");
     },
     "Not a regular file"},
    // Other ways to the same end: the whole variant, and nothing left beside it.
    {"KernelCopyRefusedAcrossFileSystems", {{"copy_file_range", EXDEV}}, nullptr, nullptr},
    {"KernelCopyCopiesNothing", {{"copy_file_range", 0}}, nullptr, nullptr},
    {"NoNamelessFiles", {{"openat", EOPNOTSUPP, 2, TMPFILE_FLAG}}, nullptr, nullptr},
    // Named copies are refused too, so that only the way through /proc can succeed.
    {"NoLinkByDescriptor",
     {{"linkat", ENOENT, 4, EMPTY_PATH_FLAG}, {"openat", EACCES, 2, EXCLUSIVE_FLAG}},
     nullptr,
     nullptr},
    {"NoWayToNameANamelessCopy", {{"linkat", ENOENT}}, nullptr, nullptr},
    {"NoNamelessFilesAndNoKernelCopy",
     {{"openat", EOPNOTSUPP, 2, TMPFILE_FLAG}, {"copy_file_range", ENOSYS}},
     nullptr,
     nullptr},
    // No locks (some FUSE file systems): a copy in use cannot be told from an abandoned one, and stays.
    {"NoLocks", {{"flock", ENOLCK}}, nullptr, nullptr},
    // FAT or NTFS through FUSE: no hard links, no nameless files, no rename that refuses to replace.
    {"NoHardLinksNamelessFilesNorSafeRenames", AS_ON_FAT, nullptr, nullptr},
    // The copy of the earlier active file cannot be named: no switch, then.
    {"EarlierFileCannotBeKept",
     {{"renameat2", EIO}},
     nullptr,
     "The earlier Orbanex.mtl could not be kept: Input/output error"},
};

class InjectedFault : public ::testing::TestWithParam<InjectedCase> {};

TEST_P(InjectedFault, IsReportedOrGoneAroundAndLeavesNothingBehind)
{
    const InjectedCase &injected = GetParam();
    const ModelFolder folder;
    std::mt19937 random(13);
    const std::string variant = random_bytes(random, std::size_t{1} << 20);
    folder.write("Textures/_notex.mtl", variant);
    if (injected.prepare)
        injected.prepare(folder);
    RunSetup setup;
    setup.faults = injected.faults;

    const Result result = run(folder.path(), "2\r\n\r\n", setup);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    if (injected.reason != nullptr) {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.output, banner() + copy_failed_line(injected.reason));
        EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE);
    } else {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.output, banner());
        EXPECT_PRED_FORMAT2(SameBytes, folder.read("Orbanex.mtl"), variant);
    }
    // A save, once made, stays: a copy of the unchanged active file.
    const bool kept = injected.reason == nullptr || injected.kept_on_failure;
    EXPECT_EQ(folder.entry_names(), kept ? SWITCHED_ENTRIES : MODEL_ENTRIES);
    if (kept) {
        EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    }
}

INSTANTIATE_TEST_SUITE_P(Switch, InjectedFault, ::testing::ValuesIn(INJECTED_CASES), CaseName());

// A shell script takes the status as it is, with $(...), and compares it with plain strings.
TEST(Scripts, CompareTheStatusWithPlainStrings)
{
    struct Look {
        const std::string *active;
        const char *answer;
    };
    for (const Look look :
         {Look{&WITHTEX, "own design"}, Look{&NOTEX, "standard colours"}, Look{&OLD_ACTIVE, "neither variant"}}) {
        const ModelFolder folder;
        folder.write("Orbanex.mtl", *look.active);
        RunSetup setup;
        setup.program = "/bin/sh";
        setup.arguments = {
            "-c", "answer=$(\"$0\" --status) && [ \"$answer\" = \"" + std::string(look.answer) + "\" ] && echo same",
            program_path()};
        // The runner puts the program under test first; here it is the shell.
        const Result result = run(folder.path(), "", setup);

        EXPECT_EQ(result.exit_status, 0) << look.answer << ": " << result.error;
        EXPECT_EQ(result.output, "same\n") << look.answer;
    }
}

// A parent may leave standard input in non-blocking mode; the dialogue still waits for the user.
TEST(Console, NonBlockingInputIsWaitedFor)
{
    const ModelFolder folder;
    RunSetup setup;
    setup.input = Input::NonBlockingPipe;
    Process process = start(folder.path(), setup);
    ASSERT_TRUE(read_until(process, banner(), run_timeout()));
    // A program that takes "no input yet" for the end of it ends here, or spins.
    ASSERT_TRUE(sleeps_within(process, run_timeout())) << "it does not wait for input";

    const Result result = finish(process, "2\r\n");

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, banner());
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
}

struct RefusedCase {
    const char *name;
    const char *entry;
    fs::perms permissions;
};

const RefusedCase REFUSED_CASES[] = {
    {"ModelFolderReadOnly", "", fs::perms(0555)},
    {"VariantUnreadable", "Textures/_notex.mtl", fs::perms(0)},
    {"ActiveFileWriteProtected", "Orbanex.mtl", fs::perms(0444)},
};

class RefusedReplace : public ::testing::TestWithParam<RefusedCase> {};

// Saves numbered 1 to `count`, each holding a look of its own.
void write_saves(const ModelFolder &folder, int count)
{
    for (int number = 1; number <= count; ++number)
        folder.write(number == 1 ? FIRST_SAVE : "Orbanex.mtl." + std::to_string(number) + ".bak",
                     "look " + std::to_string(number));
}

// Sets a run up to go as `user`, who is given the model folder and everything in it, from a copy of
// the program in `program_folder`, which that user can reach wherever the build folder is.
void run_as(uid_t user, const ModelFolder &folder, const ModelFolder &program_folder, RunSetup &setup)
{
    setup.user = user;
    setup.program = program_folder.path() / "Velmora";
    fs::copy_file(program_path(), setup.program);
    fs::permissions(program_folder.path(), fs::perms(0755));
    for (const std::string &entry : folder.entry_names()) {
        if (lchown((folder.path() / entry).c_str(), user, user) != 0)
            throw std::runtime_error("cannot give " + entry + " to user " + std::to_string(user));
    }
    if (chown(folder.path().c_str(), user, user) != 0)
        throw std::runtime_error("cannot give the model folder to user " + std::to_string(user));
}

// Root may write anywhere, so as root the program runs as an ordinary user.
TEST_P(RefusedReplace, IsReportedAndChangesNothing)
{
    const RefusedCase &refused = GetParam();
    const ModelFolder folder;
    const ModelFolder program_folder(false);
    RunSetup setup;
    if (geteuid() == 0)
        run_as(NOBODY, folder, program_folder, setup);
    fs::permissions(folder.path() / refused.entry, refused.permissions);

    const Result result = run(folder.path(), "2\r\n", setup);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, banner() + copy_failed_line("Permission denied"));
    EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES);
    EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE);
}

INSTANTIATE_TEST_SUITE_P(Folder, RefusedReplace, ::testing::ValuesIn(REFUSED_CASES), CaseName());

struct stat status_of(const fs::path &path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot lstat " + path.string());
    return status;
}

TEST(Attributes, TheNewActiveFileKeepsThePermissionBitsOfTheOld)
{
    for (const mode_t mode : {0600U, 0640U, 0751U}) {
        const ModelFolder folder;
        ASSERT_EQ(chmod((folder.path() / "Orbanex.mtl").c_str(), mode), 0);

        EXPECT_EQ(run(folder.path(), "1\r\n").exit_status, 0);

        EXPECT_EQ(folder.read("Orbanex.mtl"), WITHTEX);
        EXPECT_EQ(status_of(folder.path() / "Orbanex.mtl").st_mode & 07777, mode) << std::oct << mode;
    }
}

TEST(Attributes, ANewActiveFileTakesTheUsualDefault)
{
    const ModelFolder folder;
    folder.remove("Orbanex.mtl");
    const mode_t saved = umask(027);
    const Result result = run(folder.path(), "1\r\n");
    umask(saved);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(status_of(folder.path() / "Orbanex.mtl").st_mode & 07777, 0640U);
}

TEST(Attributes, TheNewActiveFileKeepsTheOwnerAndGroupOfTheOld)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another owner needs root";
    const ModelFolder folder;
    ASSERT_EQ(chown((folder.path() / "Orbanex.mtl").c_str(), NOBODY, NOBODY), 0);

    EXPECT_EQ(run(folder.path(), "2\r\n").exit_status, 0);

    const struct stat status = status_of(folder.path() / "Orbanex.mtl");
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(status.st_uid, NOBODY);
    EXPECT_EQ(status.st_gid, NOBODY);
}

// Following a link named like the active file would let a downloaded model folder overwrite any
// file the user can write. The new file is a new file, with the usual default bits, not those of
// the file the link pointed to.
TEST(Attributes, ALinkInPlaceOfTheActiveFileIsReplacedNotFollowed)
{
    const ModelFolder folder;
    const ModelFolder elsewhere(false);
    elsewhere.write("precious.txt", OLD_ACTIVE);
    ASSERT_EQ(chmod((elsewhere.path() / "precious.txt").c_str(), 0600), 0);
    folder.remove("Orbanex.mtl");
    fs::create_symlink(elsewhere.path() / "precious.txt", folder.path() / "Orbanex.mtl");
    const mode_t saved = umask(022);
    const Result result = run(folder.path(), "2\r\n");
    umask(saved);

    EXPECT_EQ(result.exit_status, 0);
    const struct stat status = status_of(folder.path() / "Orbanex.mtl");
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0644U) << std::oct << (status.st_mode & 07777);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(elsewhere.read("precious.txt"), OLD_ACTIVE);
    EXPECT_EQ(status_of(elsewhere.path() / "precious.txt").st_mode & 07777, 0600U);
    // Nothing is lost by replacing a link: it is not kept.
    EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES);
}

// Keeping the owner, the group and the permission bits is worth a try, never a failed switch: a
// sandbox may not know the old owner (fchown gives EINVAL), and FAT through FUSE keeps neither
// owners nor bits (ENOSYS).
struct AttributeCase {
    const char *name;
    std::vector<SystemCallFault> faults;
    mode_t mode_after; // the new file's permission bits, of the old file's 0640, with a umask of 022
};

const AttributeCase ATTRIBUTE_CASES[] = {
    {"OwnerUnknownInTheSandbox", {{"fchown", EINVAL}}, 0640},
    {"NoOwnersNorBitsOnTheFileSystem", {{"fchown", ENOSYS}, {"fchmod", ENOSYS}}, 0644},
};

class AttributesRefused : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(AttributesRefused, KeepWhatTheSystemAllowsAndSwitchAnyway)
{
    const AttributeCase &refused = GetParam();
    const ModelFolder folder;
    ASSERT_EQ(chmod((folder.path() / "Orbanex.mtl").c_str(), 0640), 0);
    folder.write("Orbanex.mtl", WITHTEX);
    RunSetup setup;
    setup.faults = refused.faults;
    const mode_t saved = umask(022);
    const Result result = run(folder.path(), "2\r\n", setup);
    umask(saved);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, banner());
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(status_of(folder.path() / "Orbanex.mtl").st_mode & 07777, refused.mode_after)
        << std::oct << (status_of(folder.path() / "Orbanex.mtl").st_mode & 07777);
    EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES);
}

INSTANTIATE_TEST_SUITE_P(Attributes, AttributesRefused, ::testing::ValuesIn(ATTRIBUTE_CASES), CaseName());

// The same for real: a user in a user namespace that maps only that user and its group, as Flatpak
// gives, switches a file whose group the namespace does not know.
TEST(Attributes, ASandboxedUserSwitchesAFileOfAGroupOutsideTheSandbox)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the model folder to another user needs root";
    constexpr uid_t PLAYER = 1000;
    constexpr gid_t USERS = 100;
    const ModelFolder folder;
    const ModelFolder program_folder(false);
    folder.write("Orbanex.mtl", WITHTEX);
    RunSetup setup;
    run_as(PLAYER, folder, program_folder, setup);
    setup.sandboxed = true;
    ASSERT_EQ(chown((folder.path() / "Orbanex.mtl").c_str(), PLAYER, USERS), 0);
    ASSERT_EQ(chmod((folder.path() / "Orbanex.mtl").c_str(), 0664), 0);

    const Result result = run(folder.path(), "2\r\n", setup);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, banner());
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    const struct stat status = status_of(folder.path() / "Orbanex.mtl");
    EXPECT_EQ(status.st_mode & 07777, 0664U) << std::oct << (status.st_mode & 07777);
    EXPECT_EQ(status.st_uid, PLAYER);
    EXPECT_EQ(status.st_gid, PLAYER); // the group it could not keep
}

// A file of another user that this user may write: the switch makes a new file, which is this
// user's, with the old bits; where the old file's group is one that this user is in, the new file
// keeps that group too.
struct OtherOwnerCase {
    const char *name;
    gid_t group;                  // the old file's, whose owner is root
    mode_t mode;                  // the old file's
    std::vector<gid_t> in_groups; // the groups that the user is in beside its own
    gid_t group_after;
};

constexpr gid_t SHARED_GROUP = 100;

const OtherOwnerCase OTHER_OWNER_CASES[] = {
    {"WritableByAll", 0, 0666, {}, NOBODY},
    {"OfAGroupThePlayerIsIn", SHARED_GROUP, 0664, {SHARED_GROUP}, SHARED_GROUP},
};

class AnotherUsersFile : public ::testing::TestWithParam<OtherOwnerCase> {};

TEST_P(AnotherUsersFile, IsReplacedByTheUsersOwnWithTheBitsAndTheGroupItMayKeep)
{
    const OtherOwnerCase &other = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another owner needs root";
    const ModelFolder folder;
    const ModelFolder program_folder(false);
    folder.write("Orbanex.mtl", WITHTEX);
    RunSetup setup;
    run_as(NOBODY, folder, program_folder, setup);
    setup.groups = other.in_groups;
    ASSERT_EQ(chown((folder.path() / "Orbanex.mtl").c_str(), 0, other.group), 0);
    ASSERT_EQ(chmod((folder.path() / "Orbanex.mtl").c_str(), other.mode), 0);

    const Result result = run(folder.path(), "2\r\n", setup);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    const struct stat status = status_of(folder.path() / "Orbanex.mtl");
    EXPECT_EQ(status.st_mode & 07777, other.mode) << std::oct << (status.st_mode & 07777);
    EXPECT_EQ(status.st_uid, NOBODY);
    EXPECT_EQ(status.st_gid, other.group_after);
}

INSTANTIATE_TEST_SUITE_P(Attributes, AnotherUsersFile, ::testing::ValuesIn(OTHER_OWNER_CASES), CaseName());

// A copy that a killed run left behind is removed by the next switch; a copy that a running switch
// holds (it keeps a lock on it) and names of another form stay.
TEST(AbandonedCopies, AreRemovedWhileCopiesInUseStay)
{
    const ModelFolder folder;
    PlantedCopies copies;
    // Linux names differ by case.
    copies.other_forms.push_back(".Orbanex.mtl.0123456789ABCDEF");
    copies.plant(folder);
    const int held = open((folder.path() / copies.in_use).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    const Result result = run(folder.path(), "2\r\n");
    close(held);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.entry_names(), copies.entries_after_a_switch());
}

// A whole copy that a run left may hold a look found nowhere else: a run killed just after its
// exchange leaves there the file it replaced, which may be one that another program put in place of
// Orbanex.mtl in that moment. The next switch keeps such a look as a save, and says so, also where it
// then has nothing to switch; a copy whose look Orbanex.mtl, a variant or a save holds, or one that
// was left half-written, is only removed.
struct LeftBehindCase {
    const char *name;
    std::string copy;          // the copy's name
    const std::string *left;   // what it holds
    const std::string *active; // what Orbanex.mtl holds
    const char *kept;          // the save made of the copy's look, or nullptr
    std::string said;          // what the switch to "2" says
};

const std::string LEFT_LOOK = material_bytes("a look that an exchange left under the staging name");
const std::string WHOLE_COPY = ".Orbanex.mtl.0123456789abcdef";
const std::string SWITCHED_LINE = "Switched to standard colours (Textures/_notex.mtl)\n";
const std::string LEFT_BEHIND_LINE = "Kept a look that an earlier switch left behind, as ";

const LeftBehindCase LEFT_BEHIND_CASES[] = {
    {"ALookFoundNowhereElse", WHOLE_COPY, &LEFT_LOOK, &OLD_ACTIVE, FIRST_SAVE.c_str(),
     SWITCHED_LINE + kept_line(SECOND_SAVE) + LEFT_BEHIND_LINE + FIRST_SAVE + "\n"},
    {"ALookFoundNowhereElseWithNothingToSwitch", WHOLE_COPY, &LEFT_LOOK, &NOTEX, FIRST_SAVE.c_str(),
     "Already the standard colours (Textures/_notex.mtl)\n" + LEFT_BEHIND_LINE + FIRST_SAVE + "\n"},
    {"AVariant", WHOLE_COPY, &WITHTEX, &OLD_ACTIVE, nullptr, SWITCHED_LINE + kept_line(FIRST_SAVE)},
    {"TheActiveLook", WHOLE_COPY, &OLD_ACTIVE, &OLD_ACTIVE, nullptr, SWITCHED_LINE + kept_line(FIRST_SAVE)},
    {"HalfWritten", WHOLE_COPY + ".part", &LEFT_LOOK, &OLD_ACTIVE, nullptr, SWITCHED_LINE + kept_line(FIRST_SAVE)},
};

class LeftBehind : public ::testing::TestWithParam<LeftBehindCase> {};

TEST_P(LeftBehind, IsKeptWhereItsLookIsNowhereElse)
{
    const LeftBehindCase &left = GetParam();
    const ModelFolder folder;
    folder.write("Orbanex.mtl", *left.active);
    folder.write(left.copy, *left.left);
    RunSetup setup;
    setup.arguments = {"2"};

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, left.said);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    std::set<std::string> expected = MODEL_ENTRIES;
    if (left.kept != nullptr) {
        expected.insert(left.kept);
        EXPECT_EQ(folder.read(left.kept), LEFT_LOOK);
    }
    if (*left.active != NOTEX) {
        const std::string save = left.kept != nullptr ? SECOND_SAVE : FIRST_SAVE;
        expected.insert(save);
        EXPECT_EQ(folder.read(save), *left.active);
    }
    EXPECT_EQ(folder.entry_names(), expected);
}

INSTANTIATE_TEST_SUITE_P(AbandonedCopies, LeftBehind, ::testing::ValuesIn(LEFT_BEHIND_CASES), CaseName());

// Whether the active file holds a variant is told by its bytes alone: a read that fails tells
// nothing, and the file is kept rather than taken for the variant, even where it is the unchanged
// result of an earlier switch, with its variant's size and time.
TEST(Keep, AnActiveFileWhoseReadFailsIsKept)
{
    const ModelFolder folder;
    folder.write("Orbanex.mtl", NOTEX);
    RunSetup own_design;
    own_design.arguments = {"1"};
    ASSERT_EQ(run(folder.path(), "", own_design).exit_status, 0);
    RunSetup setup;
    setup.arguments = {"2"};
    setup.faults = {{"pread64", EIO, 2, BLOCK_SIZE}};

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
    EXPECT_EQ(folder.read(FIRST_SAVE), WITHTEX);
}

// The switch's copy gets its name only once the earlier look is kept, with nameless files and
// without: a run killed at any call before its save has its name leaves no copy of the variant.
class KilledWhileItKeeps : public ::testing::TestWithParam<std::vector<SystemCallFault>> {};

TEST_P(KilledWhileItKeeps, LeavesNoCopy)
{
    const ModelFolder records(false);
    const std::string record = (records.path() / "record").string();
    std::size_t kept = 0;
    {
        const ModelFolder folder;
        RunSetup recorded;
        recorded.arguments = {"2"};
        recorded.faults = GetParam();
        recorded.wrapper = {syscall_tracer_path(), "--folder", folder.path().string(), "--record", record, "--"};
        ASSERT_EQ(run(folder.path(), "", recorded).exit_status, 0);
        std::ifstream lines(record);
        std::size_t call = 0;
        for (std::string line; std::getline(lines, line) && kept == 0;) {
            ++call;
            if (line.find(" rename ") != std::string::npos && line.find("/" + FIRST_SAVE + " ") != std::string::npos)
                kept = call;
        }
    }
    ASSERT_GT(kept, 1U) << "the save was never named";

    for (std::size_t call = 1; call < kept; ++call) {
        const ModelFolder folder;
        RunSetup killed;
        killed.arguments = {"2"};
        killed.faults = GetParam();
        killed.wrapper = {syscall_tracer_path(), "--folder",           folder.path().string(),
                          "--kill-at-call",      std::to_string(call), "--"};

        const Result result = run(folder.path(), "", killed);

        EXPECT_EQ(result.exit_status, 128 + SIGKILL) << "call " << call;
        // Only the save's own copy may be left, whole or in part, for the next run to remove.
        for (const std::string &name : folder.entry_names()) {
            if (is_staging_copy(name)) {
                EXPECT_EQ(OLD_ACTIVE.rfind(folder.read(name), 0), 0U)
                    << "killed after call " << call << " of " << kept << ": " << name << " is no copy of the look";
            }
        }
        EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE);
    }
}

INSTANTIATE_TEST_SUITE_P(Switch, KilledWhileItKeeps, ::testing::Values(std::vector<SystemCallFault>{}, AS_ON_FAT),
                         [](const auto &faults) { return faults.param.empty() ? "WithNamelessFiles" : "AsOnFat"; });

// --saves reads the folder once, whatever the number of saves: its time grows with their number, not
// with its square. The tracer counts the program's openings of the folder.
TEST(Saves, AreListedFromOneReadingOfTheFolder)
{
    const auto folder_readings = [](int saves) {
        const ModelFolder folder;
        const ModelFolder records(false);
        write_saves(folder, saves);
        const std::string record = (records.path() / "record").string();
        RunSetup setup;
        setup.arguments = {"--saves"};
        setup.wrapper = {
            syscall_tracer_path(), "--folder", folder.path().string(), "--count-looks", "--record", record, "--"};
        const Result result = run(folder.path(), "", setup);
        EXPECT_EQ(result.exit_status, 0) << result.error;
        std::ifstream lines(record);
        std::size_t readings = 0;
        for (std::string line; std::getline(lines, line);)
            readings += line.find(" look ") != std::string::npos && line.back() == '/' ? 1U : 0U;
        return readings;
    };
    const std::size_t with_one = folder_readings(1);
    EXPECT_GT(with_one, 0U);
    EXPECT_EQ(folder_readings(40), with_one);
}

// Where the folder cannot be listed, the save names are found by trying them: a save that holds the
// active file's bytes is still found, and none is made twice.
TEST(Keep, ASaveThatTheFolderListingMissedIsFoundByItsName)
{
    const ModelFolder folder;
    folder.write(FIRST_SAVE, OLD_ACTIVE);
    folder.write(SECOND_SAVE, "another look");
    RunSetup setup;
    setup.arguments = {"1"};
    setup.faults = {{"getdents64", EIO}};

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output,
              "Switched to own design (Textures/_withtex.mtl)\nThe earlier Orbanex.mtl is also in Orbanex.mtl.bak\n");
    std::set<std::string> entries = SWITCHED_ENTRIES;
    entries.insert(SECOND_SAVE);
    EXPECT_EQ(folder.entry_names(), entries);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
}

// The save is a copy, named where no name may be replaced. Names that another program takes after the
// folder was read (here: names the listing cannot show) are never replaced, whether or not the file
// system refuses to replace in the rename itself.
class SaveCopyNamedLate : public ::testing::TestWithParam<bool> {};

TEST_P(SaveCopyNamedLate, NeverReplacesAnotherSave)
{
    const ModelFolder folder;
    folder.write(FIRST_SAVE, "look A");
    folder.write(SECOND_SAVE, "look B");
    RunSetup setup;
    setup.arguments = {"1"};
    setup.faults = {{"getdents64", EIO}};
    if (!GetParam())
        setup.faults.push_back({"renameat2", EINVAL});

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "Switched to own design (Textures/_withtex.mtl)\n" + kept_line("Orbanex.mtl.3.bak"));
    EXPECT_EQ(folder.read(FIRST_SAVE), "look A");
    EXPECT_EQ(folder.read(SECOND_SAVE), "look B");
    EXPECT_EQ(folder.read("Orbanex.mtl.3.bak"), OLD_ACTIVE);
    EXPECT_EQ(folder.read("Orbanex.mtl"), WITHTEX);
    std::set<std::string> entries = SWITCHED_ENTRIES;
    entries.insert({SECOND_SAVE, "Orbanex.mtl.3.bak"});
    EXPECT_EQ(folder.entry_names(), entries);
}

INSTANTIATE_TEST_SUITE_P(Keep, SaveCopyNamedLate, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &refusing) {
                             return std::string(refusing.param ? "RenameRefusesToReplace" : "NoRenameThatRefuses");
                         });

// A rename that the system reports as failed may have taken effect (a network file system that
// replays a request), or not, while another program removed the copy meanwhile. The switch looks at
// the bytes before it reports: the switch happened, or it failed; the save stays either way.
class UncertainRename : public ::testing::TestWithParam<UncertainRenameCase> {};

TEST_P(UncertainRename, IsJudgedByTheBytes)
{
    const UncertainRenameCase &uncertain = GetParam();
    const ModelFolder folder;
    RunSetup setup;
    setup.arguments = {"2"};
    setup.wrapper = {syscall_tracer_path(), uncertain.tracing, "Orbanex.mtl", "--"};

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, uncertain.exit_status);
    if (uncertain.exit_status == 0) {
        EXPECT_EQ(result.output, "Switched to standard colours (Textures/_notex.mtl)\n" + kept_line(FIRST_SAVE));
        EXPECT_EQ(result.error, "");
    } else {
        EXPECT_EQ(result.output, kept_line(FIRST_SAVE));
        EXPECT_EQ(result.error, copy_failed_line("Input/output error", "\n"));
    }
    EXPECT_EQ(folder.read("Orbanex.mtl"), *uncertain.active_after);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

INSTANTIATE_TEST_SUITE_P(Switch, UncertainRename, ::testing::ValuesIn(UNCERTAIN_RENAME_CASES), CaseName());

// An active file that its user may write but not read cannot be kept, and so is not replaced: the
// switch says why, and changes nothing.
TEST(Keep, AnActiveFileThatCannotBeReadIsNotReplaced)
{
    const ModelFolder folder;
    const ModelFolder program_folder(false);
    RunSetup setup;
    setup.arguments = {"1"};
    if (geteuid() == 0)
        run_as(NOBODY, folder, program_folder, setup);
    fs::permissions(folder.path() / "Orbanex.mtl", fs::perms::owner_write);

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "_withtex.mtl could not be copied to Orbanex.mtl:\n"
                            "Orbanex.mtl could not be read to keep its look: Permission denied.\n"
                            "Programm will terminate now.\n");
    EXPECT_EQ(folder.entry_names(), MODEL_ENTRIES);
    EXPECT_EQ(folder.read("Orbanex.mtl"), OLD_ACTIVE);
}

// In a shared folder with the sticky bit, a player may write another user's Orbanex.mtl in place but
// not rename over it: the switch fails after it kept the earlier look. The save is a file of its
// own, so writing Orbanex.mtl in place afterwards, as an editor or a mod manager does, leaves the
// kept look whole.
TEST(Keep, ASaveOfAFailedSwitchIsAFileOfItsOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a folder shared by two users needs root to make";
    const ModelFolder folder;
    const ModelFolder program_folder(false);
    RunSetup setup;
    setup.arguments = {"2"};
    setup.user = NOBODY;
    setup.program = program_folder.path() / "Velmora";
    fs::copy_file(program_path(), setup.program);
    fs::permissions(program_folder.path(), fs::perms(0755));
    fs::permissions(folder.path(), fs::perms(01777));
    fs::permissions(folder.path() / "Orbanex.mtl", fs::perms(0666));

    const Result result = run(folder.path(), "", setup);
    folder.write("Orbanex.mtl", "# written in place after the switch\r\n");

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, kept_line(FIRST_SAVE));
    EXPECT_EQ(result.error, copy_failed_line("Operation not permitted", "\n"));
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES);
}

// Links named like saves, as a downloaded model folder may hold: a link is no save. It is never
// brought back, whether named or the newest, nor counted as keeping a look; its number is not taken
// again.
struct LinkedSaveCase {
    const char *name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> files; // beside Textures
    std::map<std::string, std::string> links; // name and where it leads, from the model folder
    int exit_status;
    std::string output;
    std::string error;
    std::map<std::string, std::string> after; // the files beside Textures and the links afterwards
};

const std::string LOOK_A = material_bytes("look A");
const std::string LOOK_B = material_bytes("look B");
const std::string SECRET = "a file outside the model folder\n";

const LinkedSaveCase LINKED_SAVE_CASES[] = {
    {"NamedForRestore",
     {"--restore", "Orbanex.mtl.bak"},
     {{"Orbanex.mtl", OLD_ACTIVE}},
     {{"Orbanex.mtl.bak", "../secret"}},
     1,
     "",
     "Orbanex.mtl.bak cannot be brought back: it is a link, not a file of its own.\n",
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak", SECRET}}},
    {"NewestForRestore",
     {"--restore"},
     {{"Orbanex.mtl", NOTEX}, {"Orbanex.mtl.bak", LOOK_A}},
     {{"Orbanex.mtl.2.bak", "../secret"}},
     0,
     "Restored Orbanex.mtl.bak\nThe earlier Orbanex.mtl is also in Textures/_notex.mtl\n",
     "",
     {{"Orbanex.mtl", LOOK_A}, {"Orbanex.mtl.bak", LOOK_A}, {"Orbanex.mtl.2.bak", SECRET}}},
    {"AloneForRestore",
     {"--restore"},
     {{"Orbanex.mtl", OLD_ACTIVE}},
     {{"Orbanex.mtl.bak", "../secret"}},
     1,
     "",
     "There is no save of Orbanex.mtl (Orbanex.mtl.bak, .2.bak, ...) here.\n",
     {{"Orbanex.mtl", OLD_ACTIVE}, {"Orbanex.mtl.bak", SECRET}}},
    // A link to the active file holds its bytes, and still keeps nothing.
    {"ToTheActiveFileForASwitch",
     {"1"},
     {{"Orbanex.mtl", OLD_ACTIVE}},
     {{"Orbanex.mtl.bak", "Orbanex.mtl"}},
     0,
     "Switched to own design (Textures/_withtex.mtl)\nKept the earlier Orbanex.mtl as Orbanex.mtl.2.bak\n",
     "",
     {{"Orbanex.mtl", WITHTEX}, {"Orbanex.mtl.bak", WITHTEX}, {"Orbanex.mtl.2.bak", OLD_ACTIVE}}},
};

class LinkedSave : public ::testing::TestWithParam<LinkedSaveCase> {};

TEST_P(LinkedSave, IsNoSave)
{
    const LinkedSaveCase &linked = GetParam();
    const ModelFolder folder(false, "model");
    const fs::path secret = folder.path().parent_path() / "secret";
    std::ofstream(secret) << SECRET;
    folder.make_folder("Textures");
    folder.write("Textures/_withtex.mtl", WITHTEX);
    folder.write("Textures/_notex.mtl", NOTEX);
    for (const auto &[name, bytes] : linked.files)
        folder.write(name, bytes);
    for (const auto &[name, target] : linked.links)
        fs::create_symlink(target, folder.path() / name);
    RunSetup setup;
    setup.arguments = linked.arguments;

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, linked.exit_status);
    EXPECT_EQ(result.output, linked.output);
    EXPECT_EQ(result.error, linked.error);
    std::map<std::string, std::string> after = linked.after;
    after["Textures"] = "<folder>";
    after["Textures/_withtex.mtl"] = WITHTEX;
    after["Textures/_notex.mtl"] = NOTEX;
    EXPECT_EQ(folder.snapshot(), after);
    for (const auto &[name, target] : linked.links)
        EXPECT_TRUE(fs::is_symlink(folder.path() / name)) << name;
    std::ifstream kept(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), SECRET);
}

INSTANTIATE_TEST_SUITE_P(Keep, LinkedSave, ::testing::ValuesIn(LINKED_SAVE_CASES), CaseName());

// `--status` judges files as the switch does: only regular files are read, without blocking, and a
// file that cannot be read is reported, never taken for one that ended.
struct StatusCase {
    const char *name;
    std::function<void(const ModelFolder &)> prepare;
    std::vector<SystemCallFault> faults;
    bool as_nobody;
    int exit_status;
    std::string output;
    std::string error;
};

void make_pipe(const ModelFolder &folder, const std::string &name)
{
    folder.remove(name);
    if (mkfifo((folder.path() / name).c_str(), 0644) != 0)
        throw std::runtime_error("cannot make a pipe at " + name);
}

const StatusCase STATUS_CASES[] = {
    {"PipeInPlaceOfAVariant",
     [](const ModelFolder &folder) { make_pipe(folder, "Textures/_withtex.mtl"); },
     {},
     false,
     0,
     "neither variant\n",
     ""},
    {"PipeInPlaceOfTheActiveFile",
     [](const ModelFolder &folder) { make_pipe(folder, "Orbanex.mtl"); },
     {},
     false,
     1,
     "",
     "Orbanex.mtl is a pipe, not a material file.\n"},
    {"ActiveFileAndVariantBothEndless",
     [](const ModelFolder &folder) {
         for (const char *name : {"Orbanex.mtl", "Textures/_withtex.mtl"}) {
             folder.remove(name);
             fs::create_symlink("/dev/zero", folder.path() / name);
         }
     },
     {},
     false,
     1,
     "",
     "Orbanex.mtl is a device, not a material file.\n"},
    {"ActiveFileUnreadable",
     [](const ModelFolder &folder) { fs::permissions(folder.path() / "Orbanex.mtl", fs::perms::none); },
     {},
     true,
     1,
     "",
     "Orbanex.mtl could not be read (Permission denied).\n"},
    // The other variant differs; the unreadable one may hold the active file's bytes.
    {"OwnDesignUnreadable",
     [](const ModelFolder &folder) { fs::permissions(folder.path() / "Textures/_withtex.mtl", fs::perms::none); },
     {},
     true,
     1,
     "",
     "Textures/_withtex.mtl could not be read (Permission denied).\n"},
    // The own design opens, but reading it fails; the standard colours differ in size and need no
    // reading. The active file is opened first, as descriptor 3, and the own design next, as 4.
    {"ReadOfAVariantFails",
     [](const ModelFolder &folder) {
         folder.write("Orbanex.mtl", std::string(WITHTEX.size(), 'x'));
         folder.write("Textures/_notex.mtl", NOTEX + "x");
     },
     {{"pread64", EIO, 0, 4, true}},
     false,
     1,
     "",
     "Textures/_withtex.mtl could not be read (Input/output error).\n"},
    // A link that leads nowhere holds no look: the folder has no active material.
    {"LinkThatLeadsNowhere",
     [](const ModelFolder &folder) {
         folder.remove("Orbanex.mtl");
         fs::create_symlink("Textures/gone.mtl", folder.path() / "Orbanex.mtl");
     },
     {},
     false,
     0,
     "no active material file\n",
     ""},
    // The same size as the variant, so that only the bytes can tell.
    {"ReadOfTheActiveFileFails",
     [](const ModelFolder &folder) { folder.write("Orbanex.mtl", std::string(NOTEX.size(), 'x')); },
     {{"pread64", EIO, 2, BLOCK_SIZE}},
     false,
     1,
     "",
     "Orbanex.mtl could not be read (Input/output error).\n"},
};

class StatusOfOddFiles : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusOfOddFiles, IsToldWithoutHangingOrGuessing)
{
    const StatusCase &status = GetParam();
    const ModelFolder folder;
    const ModelFolder program_folder(false);
    status.prepare(folder);
    RunSetup setup;
    setup.arguments = {"--status"};
    setup.faults = status.faults;
    if (status.as_nobody && geteuid() == 0)
        run_as(NOBODY, folder, program_folder, setup);

    const Result result = run(folder.path(), "", setup);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, status.exit_status);
    EXPECT_EQ(result.output, status.output);
    EXPECT_EQ(result.error, status.error);
}

INSTANTIATE_TEST_SUITE_P(Status, StatusOfOddFiles, ::testing::ValuesIn(STATUS_CASES), CaseName());

} // namespace

// A save that cannot be brought back is named with the reason: the newest one is passed over for the
// next, and one asked for by name is refused. Orbanex.mtl stays as it was wherever nothing is
// brought back.
struct UnreadableSaveCase {
    const char *name;
    std::vector<std::string> arguments;
    int exit_status;
    std::string output;
    std::string error;
    std::string active_after;
    std::string kept; // the save that keeps the earlier look, if any
};

const UnreadableSaveCase UNREADABLE_SAVE_CASES[] = {
    // The folder named like a save is no save, as --saves does not list it: only the unreadable save
    // is named.
    {"NewestPassedOver",
     {"--restore"},
     0,
     "Restored Orbanex.mtl.bak\nKept the earlier Orbanex.mtl as Orbanex.mtl.4.bak\n",
     "Passed over the newer Orbanex.mtl.2.bak: it could not be read: Permission denied.\n",
     LOOK_A,
     "Orbanex.mtl.4.bak"},
    {"NamedUnreadable",
     {"--restore", "Orbanex.mtl.2.bak"},
     1,
     "",
     "Orbanex.mtl.2.bak cannot be brought back: it could not be read: Permission denied.\n",
     OLD_ACTIVE,
     ""},
    {"NamedFolder",
     {"--restore", "Orbanex.mtl.3.bak"},
     1,
     "",
     "Orbanex.mtl.3.bak cannot be brought back: it is not a file.\n",
     OLD_ACTIVE,
     ""},
};

class UnreadableSave : public ::testing::TestWithParam<UnreadableSaveCase> {};

TEST_P(UnreadableSave, IsNamedWithTheReason)
{
    const UnreadableSaveCase &unreadable = GetParam();
    const ModelFolder folder;
    const ModelFolder program_folder(false);
    folder.write(FIRST_SAVE, LOOK_A);
    folder.write(SECOND_SAVE, LOOK_B);
    folder.make_folder("Orbanex.mtl.3.bak");
    RunSetup setup;
    setup.arguments = unreadable.arguments;
    if (geteuid() == 0)
        run_as(NOBODY, folder, program_folder, setup);
    fs::permissions(folder.path() / SECOND_SAVE, fs::perms::none);
    auto expected = folder.snapshot();
    expected["Orbanex.mtl"] = unreadable.active_after;
    if (!unreadable.kept.empty())
        expected[unreadable.kept] = OLD_ACTIVE;

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, unreadable.exit_status);
    EXPECT_EQ(result.output, unreadable.output);
    EXPECT_EQ(result.error, unreadable.error);
    EXPECT_EQ(folder.snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(Restore, UnreadableSave, ::testing::ValuesIn(UNREADABLE_SAVE_CASES), CaseName());

// Just before the switch's last look at Orbanex.mtl, another program changes it in a way that keeps
// the switch from judging or keeping the new look. A look that is neither judged nor kept is never
// replaced: the switch stops and says why. The earlier look stays kept.
struct LastLookCase {
    const char *name;
    std::string action; // the other program's, in the model folder
    std::string error;  // the reason the switch gives
};

const LastLookCase LAST_LOOK_CASES[] = {
    {"UnreadableFileRenamedOver", "echo another look >new && chmod 000 new && mv new Orbanex.mtl",
     "Orbanex.mtl could not be read to keep its look: Permission denied"},
    // The folder made read-only: the new look cannot be kept.
    {"WrittenInPlaceInAFolderMadeReadOnly", "echo another look >Orbanex.mtl && chmod 555 .",
     "The earlier Orbanex.mtl could not be kept: Permission denied"},
};

class LastLook : public ::testing::TestWithParam<LastLookCase> {};

TEST_P(LastLook, ChangedSoThatItCannotBeKeptIsNotReplaced)
{
    const ModelFolder records(false);
    const std::string record = (records.path() / "record").string();
    const auto switch_in = [&](const ModelFolder &folder, const std::vector<std::string> &tracing) {
        const ModelFolder program_folder(false);
        // Its last change ahead of the clock: the switch judges it again at every look, so that the
        // recorded run and the run in which the other program acts make the same calls, however
        // long each takes.
        set_modified(folder.path() / "Orbanex.mtl", std::time(nullptr) + 86400, 0);
        RunSetup setup;
        setup.arguments = {"2"};
        setup.wrapper = {syscall_tracer_path(), "--folder", folder.path().string()};
        // The tracer stays root, to reach the record wherever TMPDIR lies; the program runs as the user.
        if (geteuid() == 0) {
            run_as(NOBODY, folder, program_folder, setup);
            setup.user.reset();
            setup.wrapper.insert(setup.wrapper.end(), {"--user", std::to_string(NOBODY)});
        }
        setup.wrapper.insert(setup.wrapper.end(), tracing.begin(), tracing.end());
        setup.wrapper.push_back("--");
        return run(folder.path(), "", setup);
    };
    std::size_t last_look = 0;
    {
        const ModelFolder folder;
        ASSERT_EQ(switch_in(folder, {"--count-looks", "--record", record}).exit_status, 0);
        std::ifstream file(record);
        const RecordedMoments moments =
            moments_of(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), FIRST_SAVE);
        ASSERT_LT(moments.first_look, moments.last_look) << "the switch does not look again";
        last_look = moments.last_look;
    }
    const ModelFolder folder;

    const Result result =
        switch_in(folder, {"--count-looks", "--act-at-call", std::to_string(last_look - 1), GetParam().action});

    fs::permissions(folder.path(), fs::perms::owner_all);
    fs::permissions(folder.path() / "Orbanex.mtl", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, "Kept the earlier Orbanex.mtl as Orbanex.mtl.bak\n");
    EXPECT_EQ(result.error, "_notex.mtl could not be copied to Orbanex.mtl:\n" + GetParam().error +
                                ".\nProgramm will terminate now.\n");
    EXPECT_EQ(folder.read("Orbanex.mtl"), "another look\n");
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    // In a folder made read-only the switch's own copy of the variant cannot be removed: it has the
    // form that the next run removes.
    std::set<std::string> entries = folder.entry_names();
    for (auto entry = entries.begin(); entry != entries.end();) {
        if (is_staging_copy(*entry)) {
            EXPECT_EQ(folder.read(*entry), NOTEX) << *entry;
            entry = entries.erase(entry);
        } else {
            ++entry;
        }
    }
    EXPECT_EQ(entries, (std::set<std::string>{"Orbanex.mtl", FIRST_SAVE, "Textures", "Textures/_notex.mtl",
                                              "Textures/_withtex.mtl"}));
}

INSTANTIATE_TEST_SUITE_P(Switch, LastLook, ::testing::ValuesIn(LAST_LOOK_CASES), CaseName());

// A look that another program writes into Orbanex.mtl as the rename over it begins is seen after the
// rename, in the replaced file the switch still holds. Where the disk is full by then, it cannot be
// kept: the switch says so with the system's own reason and ends with 1, in the form and in the
// dialogue, never with "Switched" alone. The switch does not remove it: the exchange left it under
// the copy's staging name, where it stays until a later run keeps it.
TEST(LastMoment, ALookWrittenAsTheRenameBeginsThatCannotBeKeptIsSaid)
{
    const std::string written = material_bytes("written as the rename begins");
    for (const bool dialogue : {false, true}) {
        const Tmpfs disk;
        const ModelFolder folder(true, "Orbanex", disk.path());
        folder.write("Orbanex.mtl", WITHTEX);
        const ModelFolder elsewhere(false);
        elsewhere.write("look", written);
        RunSetup setup;
        if (!dialogue)
            setup.arguments = {"2"};
        setup.wrapper = {syscall_tracer_path(), "--act-before-rename-to", "Orbanex.mtl",
                         "cat '" + (elsewhere.path() / "look").string() + "' >Orbanex.mtl && { cat /dev/zero >'" +
                             (disk.path() / "filler").string() + "'; true; } 2>/dev/null",
                         "--"};

        const Result result = run(folder.path(), dialogue ? "2\r\n" : "", setup);

        const std::string said = "A newer Orbanex.mtl, written during the switch, could not be kept: No space left on "
                                 "device.";
        EXPECT_EQ(result.exit_status, 1) << dialogue;
        if (dialogue) {
            EXPECT_EQ(result.output, banner() + said + "\r\n") << dialogue;
        } else {
            EXPECT_EQ(result.output, "Switched to standard colours (Textures/_notex.mtl)\n");
            EXPECT_EQ(result.error, said + "\n");
        }
        EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX) << dialogue;
        std::set<std::string> left = folder.entry_names();
        std::string staged;
        for (const std::string &name : folder.entry_names()) {
            if (is_staging_copy(name))
                staged = name;
        }
        ASSERT_NE(staged, "") << dialogue;
        EXPECT_EQ(folder.read(staged), written) << dialogue;
        left.erase(staged);
        EXPECT_EQ(left, MODEL_ENTRIES) << dialogue;

        // With room again, the next switch keeps it.
        fs::remove(disk.path() / "filler");
        RunSetup next;
        next.arguments = {"2"};
        const Result kept = run(folder.path(), "", next);
        EXPECT_EQ(kept.exit_status, 0) << dialogue << kept.error;
        EXPECT_EQ(kept.output,
                  "Already the standard colours (Textures/_notex.mtl)\n" + LEFT_BEHIND_LINE + FIRST_SAVE + "\n")
            << dialogue;
        EXPECT_EQ(folder.read(FIRST_SAVE), written) << dialogue;
        EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES) << dialogue;
    }
}

// Another program renames its look over Orbanex.mtl as the rename over it begins, and the switch is
// killed just after its exchange, or after any call that follows: that look lies under the copy's
// staging name, or in a save, until the next run, which keeps it whatever the kill left. With
// nameless files, and without them where names can still be exchanged (FAT on Linux 6.0 and later),
// where copies are written under their names.
const std::vector<SystemCallFault> WITHOUT_NAMELESS_FILES = {
    {"link", EPERM}, {"linkat", EPERM}, {"openat", EOPNOTSUPP, 2, TMPFILE_FLAG}};

class KilledAfterTheExchange : public ::testing::TestWithParam<std::vector<SystemCallFault>> {};

TEST_P(KilledAfterTheExchange, LosesNoLookThatAnotherProgramPutInPlace)
{
    const std::string landed = material_bytes("put in place as the rename begins");
    const ModelFolder elsewhere(false);
    elsewhere.write("look", landed);
    const std::string put = "cat '" + (elsewhere.path() / "look").string() +
                            "' >Orbanex.mtl.incoming && mv -f Orbanex.mtl.incoming Orbanex.mtl";
    const std::string record = (elsewhere.path() / "record").string();
    // A switch to "2" under the tracer, which lets the other program act as the rename begins.
    const auto traced = [&](const ModelFolder &folder, const std::vector<std::string> &options) {
        RunSetup setup;
        setup.arguments = {"2"};
        setup.faults = GetParam();
        setup.wrapper = {syscall_tracer_path(), "--folder", folder.path().string()};
        setup.wrapper.insert(setup.wrapper.end(), options.begin(), options.end());
        setup.wrapper.insert(setup.wrapper.end(), {"--act-before-rename-to", "Orbanex.mtl", put, "--"});
        return setup;
    };
    std::vector<std::string> calls;
    {
        const ModelFolder folder;
        if (!exchanges_names(folder.path()))
            GTEST_SKIP() << "the file system of " << folder.path() << " exchanges no names";
        ASSERT_EQ(run(folder.path(), "", traced(folder, {"--record", record})).exit_status, 0);
        std::ifstream lines(record);
        for (std::string line; std::getline(lines, line);)
            calls.push_back(line);
    }
    const auto exchange = std::find_if(calls.begin(), calls.end(), [](const std::string &line) {
        return line.find(" rename ") != std::string::npos && line.find("/Orbanex.mtl ") != std::string::npos;
    });
    ASSERT_NE(exchange, calls.end());

    for (auto call = static_cast<std::size_t>(exchange - calls.begin()) + 1; call <= calls.size(); ++call) {
        const ModelFolder folder;
        const std::string at = "killed after call " + std::to_string(call) + " of " + std::to_string(calls.size());
        ASSERT_EQ(run(folder.path(), "", traced(folder, {"--kill-at-call", std::to_string(call)})).exit_status,
                  128 + SIGKILL)
            << at;

        RunSetup next;
        next.arguments = {"2"};
        const Result recovered = run(folder.path(), "", next);

        EXPECT_EQ(recovered.exit_status, 0) << at << ": " << recovered.error;
        EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX) << at;
        std::multiset<std::string> saved;
        for (const std::string &name : folder.entry_names()) {
            EXPECT_TRUE(MODEL_ENTRIES.count(name) != 0 || is_save(name)) << at << ": " << name << " is left";
            if (is_save(name))
                saved.insert(folder.read(name));
        }
        EXPECT_EQ(saved, (std::multiset<std::string>{OLD_ACTIVE, landed})) << at;
    }
}

INSTANTIATE_TEST_SUITE_P(LastMoment, KilledAfterTheExchange,
                         ::testing::Values(std::vector<SystemCallFault>{}, WITHOUT_NAMELESS_FILES));

// On a FAT drive through FUSE names cannot be exchanged, and a replaced file cannot be read after the
// rename: a look that another program writes in place, or renames over Orbanex.mtl, as the rename
// begins is replaced, and the switch, which sees it in its watch of the folder, says so.
TEST(LastMoment, OnAFatDriveALookThatLandsAsTheRenameBeginsIsSaid)
{
    struct Landing {
        const char *how;
        const char *command;
        const char *said;
    };
    const Landing LANDINGS[] = {
        {"written in place", "cat '%s' >Orbanex.mtl",
         "A newer Orbanex.mtl, which another program wrote as it was replaced, may be lost."},
        {"renamed over", "cat '%s' >Orbanex.mtl.incoming && mv -f Orbanex.mtl.incoming Orbanex.mtl",
         "A newer Orbanex.mtl, which another program put in its place as it was replaced, may be lost."},
    };
    const ModelFolder elsewhere(false);
    elsewhere.write("look", material_bytes("written as the rename begins"));
    for (const Landing &landing : LANDINGS) {
        const FatVolume volume;
        const ModelFolder folder(true, "Orbanex", volume.path());
        std::string command(landing.command);
        command.replace(command.find("%s"), 2, (elsewhere.path() / "look").string());
        RunSetup setup;
        setup.arguments = {"2"};
        setup.wrapper = {syscall_tracer_path(), "--act-before-rename-to", "Orbanex.mtl", command, "--"};

        const Result result = run(folder.path(), "", setup);

        EXPECT_EQ(result.exit_status, 1) << landing.how;
        EXPECT_EQ(result.output, "Switched to standard colours (Textures/_notex.mtl)\n" + kept_line(FIRST_SAVE))
            << landing.how;
        EXPECT_EQ(result.error, std::string(landing.said) + "\n") << landing.how;
        EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX) << landing.how;
        EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE) << landing.how;
        EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES) << landing.how;
    }
}

// What another program puts in place of Orbanex.mtl as the rename over it begins is exchanged with
// the switch's copy, not destroyed: a link is only a name, and goes as a rename would have taken it;
// a folder stays under the copy's staging name, which the switch names, ending with 1.
struct PutInPlaceCase {
    const char *name;
    const char *command;
    int exit_status;
    bool folder_left;
};

const PutInPlaceCase PUT_IN_PLACE_CASES[] = {
    {"Link", "ln -s Textures/_withtex.mtl Orbanex.mtl.link && mv -T Orbanex.mtl.link Orbanex.mtl", 0, false},
    {"Folder", "rm Orbanex.mtl && mkdir Orbanex.mtl", 1, true},
};

class PutInPlaceAsTheRenameBegins : public ::testing::TestWithParam<PutInPlaceCase> {};

TEST_P(PutInPlaceAsTheRenameBegins, IsNotDestroyed)
{
    const PutInPlaceCase &put = GetParam();
    const ModelFolder folder;
    if (!exchanges_names(folder.path()))
        GTEST_SKIP() << "the file system of " << folder.path() << " exchanges no names";
    RunSetup setup;
    setup.arguments = {"2"};
    setup.wrapper = {syscall_tracer_path(), "--act-before-rename-to", "Orbanex.mtl", put.command, "--"};

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, put.exit_status);
    EXPECT_EQ(result.output, "Switched to standard colours (Textures/_notex.mtl)\n" + kept_line(FIRST_SAVE));
    EXPECT_EQ(folder.read("Orbanex.mtl"), NOTEX);
    EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    std::set<std::string> left = folder.entry_names();
    std::string staged;
    for (const std::string &name : left) {
        if (is_staging_copy(name))
            staged = name;
    }
    if (put.folder_left) {
        EXPECT_EQ(result.error,
                  "What another program put in place of Orbanex.mtl as it was replaced is now " + staged + ".\n");
        EXPECT_TRUE(fs::is_directory(folder.path() / staged)) << staged;
        left.erase(staged);
    } else {
        EXPECT_EQ(result.error, "");
    }
    EXPECT_EQ(left, SWITCHED_ENTRIES);
}

INSTANTIATE_TEST_SUITE_P(LastMoment, PutInPlaceAsTheRenameBegins, ::testing::ValuesIn(PUT_IN_PLACE_CASES), CaseName());

// The variant in place already, whose bytes cannot be put on the disk: the run says so rather than
// "already", which a script would take for a look that survives a power cut.
TEST(Switch, AVariantInPlaceThatCannotBeFlushedIsNoAlready)
{
    const ModelFolder folder;
    folder.write("Orbanex.mtl", NOTEX);
    const auto before = folder.snapshot();
    RunSetup setup;
    setup.arguments = {"2"};
    setup.faults = {{"fsync", EIO}};

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error,
              "_notex.mtl could not be copied to Orbanex.mtl:\nInput/output error.\nProgramm will terminate now.\n");
    EXPECT_EQ(folder.snapshot(), before);
}

// Another program writes new bytes into Orbanex.mtl after every call of the run, without changing its
// size. No copy of the look stays whole, and none is named a save: after a few attempts the switch
// stops, says why, and leaves Orbanex.mtl to that program.
TEST(Keep, AnotherProgramThatWritesWithoutPauseStopsTheSwitch)
{
    const ModelFolder folder;
    const ModelFolder records(false);
    const std::string counter = (records.path() / "counter").string();
    records.write("counter", "0");
    const auto entries = folder.entry_names();
    RunSetup setup;
    setup.arguments = {"2"};
    // Each write differs from the one before: a counter, over the first bytes of the file.
    setup.wrapper = {syscall_tracer_path(),
                     "--folder",
                     folder.path().string(),
                     "--act-from-call",
                     "1",
                     "n=$(cat " + counter + "); echo $((n + 1)) >" + counter +
                         "; printf %06d $n | dd of=Orbanex.mtl conv=notrunc status=none",
                     "--"};

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "_notex.mtl could not be copied to Orbanex.mtl:\nThe earlier Orbanex.mtl could not be "
                            "kept: another program kept writing it.\nProgramm will terminate now.\n");
    EXPECT_EQ(folder.entry_names(), entries);
    EXPECT_EQ(folder.read("Orbanex.mtl").substr(6), OLD_ACTIVE.substr(6));
}

// Where the folder cannot be listed, save names are tried one by one: past 99 names taken by other
// files the look is kept under the 100th, and past a hundred the switch stops rather than search on:
// it fails, and the look stays in place.
TEST(Keep, AHundredNamesTakenStopTheSwitch)
{
    const auto switch_past = [](int taken, Result &result) {
        const ModelFolder folder;
        write_saves(folder, taken);
        auto files = folder.snapshot();
        RunSetup setup;
        setup.arguments = {"1"};
        setup.faults = {{"getdents64", EIO}};
        result = run(folder.path(), "", setup);
        if (result.exit_status == 0) {
            files["Orbanex.mtl." + std::to_string(taken + 1) + ".bak"] = OLD_ACTIVE;
            files["Orbanex.mtl"] = WITHTEX;
        }
        return folder.snapshot() == files;
    };
    Result result;

    EXPECT_TRUE(switch_past(99, result));
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, "Switched to own design (Textures/_withtex.mtl)\n"
                             "Kept the earlier Orbanex.mtl as Orbanex.mtl.100.bak\n");

    EXPECT_TRUE(switch_past(100, result));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error,
              "_withtex.mtl could not be copied to Orbanex.mtl:\nThe earlier Orbanex.mtl could not be kept: "
              "No free name for a save.\nProgramm will terminate now.\n");
}

// A save that its user cannot read is listed with the reason on its own line, and the others as
// ever; a link named like a save is none.
TEST(Saves, ASaveThatCannotBeReadIsListedWithTheReason)
{
    const ModelFolder folder;
    const ModelFolder program_folder(false);
    folder.write(FIRST_SAVE, NOTEX);
    folder.write(SECOND_SAVE, OLD_ACTIVE);
    fs::create_symlink("Textures/_notex.mtl", folder.path() / "Orbanex.mtl.3.bak");
    for (const std::string &name : {FIRST_SAVE, SECOND_SAVE})
        set_modified(folder.path() / name, 1782907200, 0);
    RunSetup setup;
    setup.arguments = {"--saves"};
    setup.environment = {{"TZ", "UTC"}};
    if (geteuid() == 0)
        run_as(NOBODY, folder, program_folder, setup);
    fs::permissions(folder.path() / SECOND_SAVE, fs::perms::none);

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output,
              "Orbanex.mtl.bak       2026-07-01 12:00" + std::string(12 - std::to_string(NOTEX.size()).size(), ' ') +
                  std::to_string(NOTEX.size()) + "  standard colours\n" + "Orbanex.mtl.2.bak     2026-07-01 12:00" +
                  std::string(12 - std::to_string(OLD_ACTIVE.size()).size(), ' ') + std::to_string(OLD_ACTIVE.size()) +
                  "  could not be read (Permission denied)\n");
    EXPECT_EQ(result.error, "");
}

// On a terminal, a message longer than a line is broken to fit 80 columns: at the last blank that
// lets a line hold 79 characters or fewer, the blank dropped, or within a word longer than a line;
// shorter lines come as they are. Standard output and error are each a terminal of their own.
struct TerminalCase {
    const char *name;
    std::vector<std::string> arguments;
    std::string output;
    std::string error;
    int exit_status;
};

const std::string NAME_OF_70 = std::string(70, 'X');
const std::string NAME_OF_76 = "A-long-name-of-a-file-that-is-not-a-save-of-the-model-at-all-and-goes-on.mtl";
const std::string NAME_OF_100 = std::string(100, 'x');

const TerminalCase TERMINAL_CASES[] = {
    {"ABreakAtTheLastBlankThatFits",
     {"--restore", NAME_OF_70},
     "",
     NAME_OF_70 + " is no\nsave of Orbanex.mtl in this folder.\n",
     1},
    {"ABreakJustAfterAFullLine",
     {"--restore", NAME_OF_76},
     "",
     NAME_OF_76 + " is\nno save of Orbanex.mtl in this folder.\n",
     1},
    {"AWordLongerThanALine",
     {"--restore", NAME_OF_100},
     "",
     NAME_OF_100.substr(0, 79) + "\n" + NAME_OF_100.substr(79) + " is no save of Orbanex.mtl in this folder.\n",
     1},
    {"ShortLinesAsTheyAre",
     {"2"},
     "Switched to standard colours (Textures/_notex.mtl)\nKept the earlier Orbanex.mtl as Orbanex.mtl.bak\n",
     "",
     0},
};

class OnATerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(OnATerminal, LongMessagesAreBrokenToFit80Columns)
{
    const TerminalCase &terminal = GetParam();
    const ModelFolder folder;
    folder.write("Orbanex.mtl", OLD_ACTIVE);
    RunSetup setup;
    setup.arguments = terminal.arguments;
    setup.output = Output::Terminal;
    setup.error = Output::Terminal;

    const Result result = run(folder.path(), "", setup);

    EXPECT_EQ(result.exit_status, terminal.exit_status);
    EXPECT_EQ(result.output, terminal.output);
    EXPECT_EQ(result.error, terminal.error);
}

INSTANTIATE_TEST_SUITE_P(Forms, OnATerminal, ::testing::ValuesIn(TERMINAL_CASES), CaseName());
