// Faults and hostile input, against each build of the program: a switch killed at any moment, two
// switches at once, and random bytes on standard input.
#include "velmora_fixture.h"
#include "velmora_runner.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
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

// A switch or a restore killed at any moment leaves the active file whole, old or new, and every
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

    const int kills = under_launcher() ? 30 : 40;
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
    // Kills that all came too late would prove nothing.
    EXPECT_GE(ended_by_kill, kills / 4);
    // A copy stays only after a kill in the moment between naming it and the rename. A copy that
    // had its name, or that the system would not remove, while it was written would stay after
    // most kills.
    EXPECT_LE(copies_left.size(), static_cast<std::size_t>(kills / 4));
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

TEST(Faults, RandomInputFollowsTheLineRules)
{
    constexpr unsigned SEED = 1215;
    // Under Wine every run costs a third of a second.
    const int STREAMS = under_launcher() ? 200 : 2000;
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
        const std::string replay = "seed " + std::to_string(SEED) + ", stream " + std::to_string(stream);
        ASSERT_FALSE(result.timed_out) << replay;
        ASSERT_EQ(result.signal, 0) << replay;
        ASSERT_EQ(result.output, expected) << replay;
        ASSERT_EQ(result.exit_status, judgement.choice != 0 ? 0 : 2) << replay;
        ASSERT_EQ(folder.read("Orbanex.mtl"), expected_active) << replay;
    }
}

} // namespace
