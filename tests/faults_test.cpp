// Faults and hostile input, against each build of the program: a switch killed at any moment, two
// switches at once, and random bytes on standard input.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <unistd.h>

using namespace velmora_test;
namespace fs = std::filesystem;

namespace {

struct Variants {
    std::string own;
    std::string standard;
};

// Puts two variants of random bytes of the given size into the model folder.
Variants write_random_variants(const ModelFolder &folder, std::mt19937 &random, std::size_t size)
{
    Variants variants{random_bytes(random, size), random_bytes(random, size)};
    folder.write("Textures/_withtex.mtl", variants.own);
    folder.write("Textures/_notex.mtl", variants.standard);
    return variants;
}

// The entries beyond those of a complete model folder that are neither saves nor copies left by a
// killed switch.
std::set<std::string> strays(const std::set<std::string> &entries)
{
    std::set<std::string> found;
    for (const std::string &entry : entries) {
        if (MODEL_ENTRIES.count(entry) == 0 && !is_staging_copy(entry) && !is_save(entry))
            found.insert(entry);
    }
    return found;
}

// The contents of the saves in the folder, one for each save.
std::vector<std::string> saved_looks(const ModelFolder &folder)
{
    std::vector<std::string> looks;
    for (const std::string &entry : folder.entry_names()) {
        if (is_save(entry))
            looks.push_back(folder.read(entry));
    }
    return looks;
}

// Every save holds one whole look that existed only in the active file, and no look is saved twice.
void expect_whole_and_single_saves(const ModelFolder &folder, const std::set<std::string> &looks, int round)
{
    const std::vector<std::string> saved = saved_looks(folder);
    for (const std::string &look : saved)
        EXPECT_EQ(looks.count(look), 1U) << "round " << round << ": a save of " << look.size() << " bytes";
    EXPECT_EQ(std::set<std::string>(saved.begin(), saved.end()).size(), saved.size())
        << "round " << round << ": a look saved twice";
}

// The runs that a kill test kills, one after the other: the command-line arguments and what is
// typed.
struct KilledRun {
    std::vector<std::string> arguments;
    std::string input;
};

struct KillCase {
    const char *name;
    std::vector<KilledRun> runs; // taken in turn, round after round
    bool large_look;             // the first look of the player's own is as large as a variant
};

const KillCase KILL_CASES[] = {
    {"DialogueSwitches", {{{}, "1\r\n"}, {{}, "2\r\n"}}, false},
    // A restore copies the save, which is large, and keeps the variant it replaces nowhere.
    {"RestoresAndSwitches", {{{"--restore"}, ""}, {{"2"}, ""}}, true},
};

class Kill : public ::testing::TestWithParam<KillCase> {};

// A switch or a restore killed at random moments, on top of the kills at each call below, while the
// player now and then writes looks of their own: the active file stays whole, old or new, and every
// save whole. A kill in the moment between naming the finished copy and renaming it over the active
// file can leave that copy behind; the next run that switches removes it. Nothing else may stay. Now
// and then the player writes a look of their own into the active file: in the end each is kept, once.
TEST_P(Kill, AtAnyMomentLeavesTheOldFileOrAWholeLook)
{
    const KillCase &kill_case = GetParam();
    std::mt19937 random(20261215);
    const ModelFolder folder;
    // Large enough that the copy takes a good part of the run: under Wine, starting takes long.
    const std::size_t size = under_launcher() ? std::size_t{100} << 20 : std::size_t{20} << 20;
    const auto [own, standard] = write_random_variants(folder, random, size);
    const std::string first_look = kill_case.large_look ? random_bytes(random, size) : OLD_ACTIVE;
    std::set<std::string> looks = {first_look};
    const auto run_of = [&](int round) {
        const KilledRun &killed = kill_case.runs[static_cast<std::size_t>(round) % kill_case.runs.size()];
        RunSetup setup;
        setup.arguments = killed.arguments;
        return std::make_pair(setup, killed.input);
    };

    // The fastest of a few whole runs: the first runs after writing the variants can take several
    // times as long, and kills spread over that time would mostly come too late.
    folder.write("Orbanex.mtl", first_look);
    ASSERT_EQ(run(folder.path(), "2\r\n").exit_status, 0);
    auto clean_run = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 3; ++round) {
        const auto [setup, input] = run_of(round);
        const auto clean_start = std::chrono::steady_clock::now();
        ASSERT_EQ(run(folder.path(), input, setup).exit_status, 0);
        clean_run = std::min(clean_run, std::chrono::steady_clock::now() - clean_start);
    }
    if (!kill_case.large_look) {
        for (const std::string &name : folder.entry_names()) {
            if (is_save(name))
                folder.remove(name);
        }
        folder.write("Orbanex.mtl", first_look);
    }

    // Every moment is reached by KilledAtEachCall; these kills only add to it.
    const int kills = under_launcher() ? 12 : 40;
    int ended_by_kill = 0;
    std::set<std::string> copies_left; // each copy once, however many rounds it stays for
    // Kills spread over the time a whole run takes: before, during and after the copy.
    std::uniform_int_distribution<long> delay(0,
                                              std::chrono::duration_cast<std::chrono::microseconds>(clean_run).count());
    for (int round = 0; round < kills; ++round) {
        // Only over a variant: a look written over another look would lose that one by the test's hand.
        const std::string current = folder.read("Orbanex.mtl");
        if (round % 4 == 3 && (current == own || current == standard)) {
            const std::string look = "# edited by hand before round " + std::to_string(round) + "\r\n" + OLD_ACTIVE;
            folder.write("Orbanex.mtl", look);
            looks.insert(look);
        }
        const std::string before = folder.read("Orbanex.mtl");
        const auto [setup, input] = run_of(round);
        Process process = start(folder.path(), setup);
        send(process, input);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(process.pid, SIGKILL);
        const Result result = finish(process);
        ended_by_kill += result.signal == SIGKILL ? 1 : 0;

        const std::string after = folder.read("Orbanex.mtl");
        EXPECT_TRUE(after == before || after == own || after == standard || looks.count(after) == 1)
            << "round " << round << ": a torn active file of " << after.size() << " bytes";
        const std::set<std::string> entries = folder.entry_names();
        EXPECT_EQ(strays(entries), std::set<std::string>()) << "round " << round;
        expect_whole_and_single_saves(folder, looks, round);
        std::copy_if(entries.begin(), entries.end(), std::inserter(copies_left, copies_left.end()), is_staging_copy);
    }
    EXPECT_PRED_FORMAT2(SameBytes, folder.read("Textures/_withtex.mtl"), own);
    EXPECT_PRED_FORMAT2(SameBytes, folder.read("Textures/_notex.mtl"), standard);
    // How many kills land in a run is the machine's to decide; KilledAtEachCall reaches every moment.
    RecordProperty("kills_during_a_run", ended_by_kill);
    std::printf("%s: %d of %d kills ended a running switch, %zu copies were left behind, %zu looks of the player's "
                "own were written; a whole run took %lld ms\n",
                kill_case.name, ended_by_kill, kills, copies_left.size(), looks.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(clean_run).count()));

    const Result clean = run(folder.path(), "2\r\n");
    EXPECT_EQ(clean.exit_status, 0);
    EXPECT_PRED_FORMAT2(SameBytes, folder.read("Orbanex.mtl"), standard);
    const std::set<std::string> entries = folder.entry_names();
    EXPECT_EQ(strays(entries), std::set<std::string>());
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), is_staging_copy), 0);
    // Every look that existed only in the active file has been replaced by now, and kept.
    const std::vector<std::string> saved = saved_looks(folder);
    EXPECT_EQ(std::set<std::string>(saved.begin(), saved.end()), looks);
    EXPECT_EQ(saved.size(), looks.size());
}

INSTANTIATE_TEST_SUITE_P(Faults, Kill, ::testing::ValuesIn(KILL_CASES), CaseName());

// A switch or a restore killed just after each call that changes the model folder or puts it on disk,
// counted by the syscall tracer, so that every moment of the run is reached on any machine. (Under
// Wine these are the calls of the program's own process: its writes and flushes. The Wine server's,
// its names, are in the Windows tests.) Each kill leaves the active file whole, old or new, every
// save a whole look, and nothing but whole staging copies; the next run recovers and loses no look.
struct CallKillCase {
    const char *name;
    std::vector<std::string> arguments;
    const std::string *active;                // what Orbanex.mtl holds before
    std::map<std::string, std::string> saves; // the saves before
    const std::string *brought;
};

const std::string LOOK_A = material_bytes("look A");

const CallKillCase CALL_KILL_CASES[] = {
    {"SwitchBetweenTheVariants", {"2"}, &WITHTEX, {}, &NOTEX},
    {"SwitchThatKeepsALook", {"2"}, &OLD_ACTIVE, {}, &NOTEX},
    // The save is named: once the replaced look is kept, it is the newest save.
    {"RestoreThatKeepsALook", {"--restore", FIRST_SAVE}, &OLD_ACTIVE, {{FIRST_SAVE, LOOK_A}}, &LOOK_A},
};

class KilledAtEachCall : public ::testing::TestWithParam<CallKillCase> {};

void prepare(const ModelFolder &folder, const CallKillCase &kill_case)
{
    folder.write("Orbanex.mtl", *kill_case.active);
    for (const auto &[name, bytes] : kill_case.saves)
        folder.write(name, bytes);
}

TEST_P(KilledAtEachCall, LeavesTheOldLookOrTheNewOneAndLosesNone)
{
    const CallKillCase &kill_case = GetParam();
    std::set<std::string> looks = {*kill_case.active};
    for (const auto &[name, bytes] : kill_case.saves)
        looks.insert(bytes);
    const ModelFolder records(false);
    const std::string record = (records.path() / "record").string();
    std::size_t calls = 0;
    {
        const ModelFolder folder;
        prepare(folder, kill_case);
        RunSetup recorded;
        recorded.arguments = kill_case.arguments;
        recorded.wrapper = {syscall_tracer_path(), "--folder", folder.path().string(), "--record", record, "--"};
        ASSERT_EQ(run(folder.path(), "", recorded).exit_status, 0);
        std::ifstream lines(record);
        for (std::string line; std::getline(lines, line);)
            ++calls;
    }
    // A switch writes and flushes its copy and flushes the folder at the least.
    ASSERT_GE(calls, 3U);

    for (std::size_t call = 1; call <= calls; ++call) {
        const ModelFolder folder;
        prepare(folder, kill_case);
        RunSetup killed;
        killed.arguments = kill_case.arguments;
        killed.wrapper = {syscall_tracer_path(), "--folder",           folder.path().string(),
                          "--kill-at-call",      std::to_string(call), "--"};

        const Result result = run(folder.path(), "", killed);

        const std::string at = "killed after call " + std::to_string(call) + " of " + std::to_string(calls);
        ASSERT_EQ(result.exit_status, 128 + SIGKILL) << at;
        // Under Wine, a copy marked for deletion goes once the Wine server has closed the killed
        // program's files, a moment after it has gone.
        std::string wrong;
        EXPECT_TRUE(within(
            run_timeout(),
            [&] { return (wrong = wrong_after_a_kill(folder, looks, *kill_case.active, *kill_case.brought)).empty(); }))
            << at << ": " << wrong;
        RunSetup next;
        next.arguments = kill_case.arguments;
        const Result recovered = run(folder.path(), "", next);
        EXPECT_EQ(recovered.exit_status, 0) << at << ": " << recovered.error;
        EXPECT_PRED_FORMAT2(SameBytes, folder.read("Orbanex.mtl"), *kill_case.brought) << at;
        std::set<std::string> kept = {WITHTEX, NOTEX, folder.read("Orbanex.mtl")};
        for (const std::string &name : folder.entry_names()) {
            EXPECT_FALSE(is_staging_copy(name)) << at << ": " << name << " is left";
            if (is_save(name))
                kept.insert(folder.read(name));
        }
        for (const std::string &look : looks)
            EXPECT_EQ(kept.count(look), 1U) << at << ": a look of " << look.size() << " bytes is lost";
    }
    std::printf("%s: killed after each of its %zu calls\n", kill_case.name, calls);
}

INSTANTIATE_TEST_SUITE_P(Faults, KilledAtEachCall, ::testing::ValuesIn(CALL_KILL_CASES), CaseName());

TEST(Faults, TwoSwitchesAtOnceLeaveOneWholeVariant)
{
    std::mt19937 random(7);
    const ModelFolder folder;
    const auto [own, standard] = write_random_variants(folder, random, 4 << 20);

    for (int round = 0; round < 10; ++round) {
        Process first = start(folder.path());
        Process second = start(folder.path());
        send(first, "1\r\n");
        send(second, "2\r\n");
        EXPECT_EQ(finish(first).exit_status, 0);
        EXPECT_EQ(finish(second).exit_status, 0);
        const std::string after = folder.read("Orbanex.mtl");
        EXPECT_TRUE(after == own || after == standard) << "round " << round << ": " << after.size() << " bytes";
        // The first active file is kept once, by whichever switch came first.
        EXPECT_EQ(folder.entry_names(), SWITCHED_ENTRIES) << "round " << round;
        EXPECT_EQ(folder.read(FIRST_SAVE), OLD_ACTIVE);
    }
}

// How the line rules judge an input, stated as lines first: a line is its bytes up to and with
// its line end (CR LF, CR or LF), or the bytes after the last line end. The first line that
// begins with "1" or "2" chooses; every line before it is answered with "Invalid Input".
struct Judgement {
    int invalid_lines = 0;
    char choice = 0;
};

Judgement judge(const std::string &input)
{
    std::vector<std::string_view> lines;
    const std::string_view whole(input);
    for (std::size_t begin = 0; begin < input.size();) {
        std::size_t end = input.find_first_of("\r\n", begin);
        if (end == std::string::npos)
            end = input.size();
        else if (input[end] == '\r' && end + 1 < input.size() && input[end + 1] == '\n')
            end += 2;
        else
            end += 1;
        lines.push_back(whole.substr(begin, end - begin));
        begin = end;
    }
    Judgement judgement;
    for (const std::string_view line : lines) {
        if (line[0] == '1' || line[0] == '2') {
            judgement.choice = line[0];
            return judgement;
        }
        ++judgement.invalid_lines;
    }
    return judgement;
}

std::string random_input(std::mt19937 &random)
{
    static const char *const PIECES[] = {"1", "2", "\r", "\n", "\r\n", " ", "0", "x"};
    std::string input;
    const int pieces = std::uniform_int_distribution<int>(0, 24)(random);
    for (int piece = 0; piece < pieces; ++piece) {
        const int kind = std::uniform_int_distribution<int>(0, 19)(random);
        if (kind < 8)
            input += PIECES[kind];
        else if (kind < 19)
            input += static_cast<char>(random() & 0xFFU);
        else
            input += std::string(std::uniform_int_distribution<std::size_t>(100, 100000)(random), 'y');
    }
    return input;
}

// Random input streams, against a model of the line rules. Each run of the tests takes new streams;
// the seed is printed, and --random-seed=N --random-runs=N replay or widen a run. Under Wine every
// run costs about a third of a second, and ten times that on a busy machine: fewer streams there.
TEST(Faults, RandomInputFollowsTheLineRules)
{
    const unsigned SEED = random_seed();
    const int STREAMS = random_runs(under_launcher() ? 50 : 2000);
    std::printf("%d random input streams from seed %u (--random-seed=%u --random-runs=%d)\n", STREAMS, SEED, SEED,
                STREAMS);
    RecordProperty("random_seed", std::to_string(SEED));
    std::mt19937 random(SEED);
    const ModelFolder folder;
    for (int stream = 0; stream < STREAMS; ++stream) {
        const std::string input = random_input(random);
        const bool variants_present = random() % 5 != 0;
        folder.write("Orbanex.mtl", OLD_ACTIVE);
        if (variants_present) {
            folder.make_folder("Textures");
            folder.write("Textures/_withtex.mtl", WITHTEX);
            folder.write("Textures/_notex.mtl", NOTEX);
        } else {
            folder.remove("Textures");
        }
        const Judgement judgement = judge(input);

        const Result result = run(folder.path(), input);

        std::string expected = banner();
        for (int line = 0; line < judgement.invalid_lines; ++line)
            expected += INVALID_INPUT;
        if (judgement.choice != 0 && !variants_present)
            expected += not_found_line(judgement.choice == '1' ? "_withtex.mtl" : "_notex.mtl");
        std::string expected_active = OLD_ACTIVE;
        if (judgement.choice != 0 && variants_present)
            expected_active = judgement.choice == '1' ? WITHTEX : NOTEX;
        const std::string replay = "--random-seed=" + std::to_string(SEED) + ", stream " + std::to_string(stream);
        ASSERT_FALSE(result.timed_out) << replay;
        ASSERT_EQ(result.signal, 0) << replay;
        ASSERT_EQ(result.output, expected) << replay;
        ASSERT_EQ(result.exit_status, judgement.choice != 0 ? 0 : 2) << replay;
        ASSERT_EQ(folder.read("Orbanex.mtl"), expected_active) << replay;
    }
}

} // namespace
