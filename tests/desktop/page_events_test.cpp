// What waits for a page that is behind: a pane's output gathered into fewer deliveries, every
// pane's events in their order, and no output moved past any other event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gtk/page_events.h"

namespace tandrel::gtk {
namespace {

// Builds one output event; the process number lets a case tell a pane's old process from its new
// one.
PageEvent output(const std::string& pane, std::uint64_t process, std::string data) {
  return OutputEvent{pane, process, std::move(data)};
}

// A named event for the pane that output must not pass; its payload is the same for every pane
// except the pane id.
PageEvent status(const std::string& pane) {
  return NamedEvent{"terminal-status", R"({"paneId":")" + pane + R"(","processId":1,"status":"exited"})"};
}

// The queue as short lines: "A/1 text" for output, the event's name otherwise.
std::vector<std::string> shown(const std::deque<PageEvent>& waiting) {
  std::vector<std::string> lines;
  for (const auto& event : waiting) {
    // Output shows its pane and process, so a case can see exactly where joining stopped.
    if (const auto* out = std::get_if<OutputEvent>(&event)) {
      lines.push_back(out->pane_id + "/" + std::to_string(out->process_id) + " " + out->data);
    } else {
      lines.push_back(std::get<NamedEvent>(event).name);
    }
  }
  return lines;
}

TEST(PageEvents, APanesOutputIsGatheredWithoutPassingAnythingItMustNot) {
  // Two bytes short of the bound: "yz" fills it exactly, so "!" cannot join and starts a new
  // delivery, which "?" then joins.
  const std::string most(kMaxGatheredOutputBytes - 2, 'x');
  struct Case {
    const char* what;
    std::vector<PageEvent> queued;
    std::vector<std::string> waiting;
  };
  const std::vector<Case> cases = {
      {"the same process's output joins what waits", {output("A", 1, "ab"), output("A", 1, "cd"), output("A", 1, "e")},
       {"A/1 abcde"}},
      {"another pane's output in between: each pane keeps its order",
       {output("A", 1, "a1"), output("B", 1, "b1"), output("A", 1, "a2"), output("B", 1, "b2")},
       {"A/1 a1a2", "B/1 b1b2"}},
      {"output never passes the pane's status",
       {output("A", 1, "a1"), status("A"), output("A", 1, "a2")},
       {"A/1 a1", "terminal-status", "A/1 a2"}},
      {"nor any other event",
       {output("A", 1, "a1"), NamedEvent{"git-changed", "{}"}, output("A", 1, "a2")},
       {"A/1 a1", "git-changed", "A/1 a2"}},
      {"another process of the pane in between stops it",
       {output("A", 1, "old"), output("A", 2, "new"), output("A", 1, "late")},
       {"A/1 old", "A/2 new", "A/1 late"}},
      {"up to the bound and not past it, the newest joined first",
       {output("A", 1, most), output("A", 1, "yz"), output("A", 1, "!"), output("A", 1, "?")},
       {"A/1 " + most + "yz", "A/1 !?"}},
  };
  for (const auto& c : cases) {
    std::deque<PageEvent> waiting;
    // Events are queued one at a time, as a pane emits them, and the queue is never drained, so it
    // holds what a page that is behind would still receive.
    for (const auto& event : c.queued) queue_page_event(waiting, event);
    EXPECT_EQ(shown(waiting), c.waiting) << c.what;
  }
}

// Hidden panes: their output waits and goes whole, in order, never past another event.
TEST(PageEvents, AHiddenPanesOutputWaitsWholeAndInOrder) {
  // Exactly the held-output bound: with "a" already held, it takes the total past the bound, so
  // "a" and it go joined at once, and the "z" after them is held again.
  const std::string big(kQuietOutputMaxBytes, 'q');
  struct Step {
    std::vector<std::string> quiet;  // set first, when not empty
    std::vector<PageEvent> emitted;
    bool release_all = false;  // the spell is over
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> waiting;
  };
  const std::vector<Case> cases = {
      {"a hidden pane's output waits; a shown one's goes",
       {{{"A"}, {output("A", 1, "a1"), output("B", 1, "b1"), output("A", 1, "a2")}}},
       {"B/1 b1"}},
      {"it goes joined once the spell is over",
       {{{"A"}, {output("A", 1, "a1"), output("B", 1, "b1"), output("A", 1, "a2")}, true}},
       {"B/1 b1", "A/1 a1a2"}},
      {"another event lets it go first",
       {{{"A"}, {output("A", 1, "a1"), status("A"), output("A", 1, "a2")}}},
       {"A/1 a1", "terminal-status"}},
      {"a pane shown again has its output at once, before what it prints next",
       {{{"A", "B"}, {output("A", 1, "a1"), output("B", 1, "b1")}}, {{"B"}, {output("A", 1, "a2")}}},
       {"A/1 a1a2"}},
      {"a new process of the pane lets the old one's go first",
       {{{"A"}, {output("A", 1, "old"), output("A", 2, "new")}, true}},
       {"A/1 old", "A/2 new"}},
      {"a hidden flood is not held back",
       {{{"A"}, {output("A", 1, "a"), output("A", 1, big), output("A", 1, "z")}}},
       {"A/1 a" + big}},
  };
  for (const auto& c : cases) {
    QuietPanes quiet;
    std::deque<PageEvent> waiting;
    for (const auto& step : c.steps) {
      // set_quiet takes the whole set of hidden panes. So a pane left out of a later step, like A
      // in the fourth case, counts as shown again, and its held output moves into the queue before
      // anything it prints next.
      if (!step.quiet.empty()) quiet.set_quiet({step.quiet.begin(), step.quiet.end()}, waiting);
      for (auto event : step.emitted) {
        // What hold does not keep goes through the ordinary queue. hold also gets the queue, so a
        // hidden pane's held output can go ahead of the event that arrives (third case).
        if (!quiet.hold(event, waiting)) queue_page_event(waiting, std::move(event));
      }
      // Comes after the step's events, so what was held lands behind output that was already
      // queued.
      if (step.release_all) quiet.release_all(waiting);
    }
    EXPECT_EQ(shown(waiting), c.waiting) << c.what;
  }
}

}  // namespace
}  // namespace tandrel::gtk
