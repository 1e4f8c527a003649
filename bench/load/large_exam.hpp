// A hall sitting an exam of realistic size, each scenario against a fresh host of its own:
// every student asks for the exam's text at once over a slow link; a stranger holds idle
// connections while the hall's pictures come down; a reply still in the kernel when
// newcomers need room, and one whose client half-closed.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "common.hpp"

namespace quorvex::load {

// An exam's questions: how many, and about how many KiB of rich text each (0: one short line).
struct ExamShape {
    int questions = 10;
    double kib = 0;
};

// Question k's text: HTML of about `kib` KiB (paragraphs with inline formatting, a table, a
// list; every fifth question, from the first, shows a picture of cbt-assets), different for
// each k.
std::string rich_question(int k, double kib);

struct ScenarioKind {
    std::string_view name;
    std::string_view what;
    int students = 0;  // the hall when --students is not given; 0: the scenario sets its own
};

std::span<const ScenarioKind> scenario_kinds();
const ScenarioKind* find_scenario(std::string_view name);

// What the driver seeds for a run and how it starts the host.
struct ScenarioPlan {
    int roster = 0;        // students load00000 on
    long host_nofile = 0;  // the host's open-file limit; 0: the driver's choice
    // Each open now, without PIN, for every roster student.
    std::vector<std::pair<std::string, ExamShape>> exams;
};

// `students`: the hall's size; `shape`: the exam's, when the command line gives it.
ScenarioPlan plan_scenario(const ScenarioKind& kind, int students, std::optional<ExamShape> shape);

struct ScenarioTarget {
    tcp::endpoint host;
    pid_t host_pid = -1;
    long host_nofile = 0;
    std::filesystem::path media_dir;
    std::vector<std::string> roster;  // usernames; a student's id is "st-" and hers
    int threads = 4;
};

// Plays the scenario against the running host and prints what came of it; false when it
// could not set itself up.
bool play_scenario(const ScenarioKind& kind, const ScenarioPlan& plan, int students, const ScenarioTarget& target);

}  // namespace quorvex::load
