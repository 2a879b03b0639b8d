#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/call_limit.h"

namespace halvorn::server {
namespace {

// Drives CallShares with the real limits. Callers are named by user; "root" is privileged. Each
// call is labelled "<user>#<n>", n counting that user's calls from 1.
class Line {
 public:
  // Enters `n` calls of `user`: "R" for each that runs, "W" waits, "X" is refused.
  std::string Enter(const std::string& user, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      const std::string label = user + "#" + std::to_string(++count_[user]);
      CallShares::Ticket ticket = 0;
      switch (shares_.Enter(
          Who(user), [this, label] { admitted_.push_back(label); }, &ticket)) {
        case CallShares::Entry::kRun:
          out += 'R';
          break;
        case CallShares::Entry::kWait:
          out += 'W';
          tickets_[label] = ticket;
          break;
        case CallShares::Entry::kRefused:
          out += 'X';
          break;
      }
    }
    return out;
  }
  // Ends a running call of `user`; answers the calls that were admitted in its place.
  std::string Done(const std::string& user) {
    admitted_.clear();
    shares_.Done(Who(user));
    std::string out;
    for (const auto& a : admitted_) out += (out.empty() ? "" : " ") + a;
    return out;
  }
  bool Leave(const std::string& label) {
    return shares_.Leave(Who(label.substr(0, label.find('#'))), tickets_.at(label));
  }

 private:
  static Share Who(const std::string& user) { return Share{user, user == "root"}; }

  CallShares shares_{CallLimits{}};
  std::map<std::string, int> count_;
  std::map<std::string, CallShares::Ticket> tickets_;
  std::vector<std::string> admitted_;
};

std::string Times(char c, int n) {
  return std::string(static_cast<size_t>(n), c);
}

// Who runs, waits or is refused as calls arrive (none ending).
TEST(CallShares, EachCallerRunsAndWaitsWithinItsShare) {
  struct Entry {
    std::string user;
    int n;
    std::string want;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  const Case cases[] = {
      {"one user: 8 run, 16 wait, the rest is refused; another user still runs",
       {{"alice", 8, Times('R', 8)}, {"alice", 17, Times('W', 16) + "X"}, {"bob", 1, "R"}}},
      {"users together leave 4 places to root",
       {{"alice", 8, Times('R', 8)}, {"bob", 5, "RRRRW"}, {"carol", 1, "W"}, {"root", 5, "RRRRW"}}},
      {"root too runs at most 8 and has at most 16 waiting",
       {{"root", 9, Times('R', 8) + "W"}, {"root", 16, Times('W', 15) + "X"}}},
      {"users wait 24 at most together; root's waiting calls are not counted among them",
       {{"alice", 8, Times('R', 8)},
        {"bob", 4, "RRRR"},
        {"alice", 16, Times('W', 16)},
        {"bob", 9, Times('W', 8) + "X"},
        {"root", 4, "RRRR"},
        {"root", 17, Times('W', 16) + "X"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Line line;
    for (const auto& e : c.entries) EXPECT_EQ(line.Enter(e.user, e.n), e.want) << e.user;
  }
}

TEST(CallShares, FreedPlacesGoRoundRobinAcrossCallersFirstComeFirstWithin) {
  Line line;
  ASSERT_EQ(line.Enter("alice", 8), Times('R', 8));
  ASSERT_EQ(line.Enter("bob", 4), "RRRR");
  ASSERT_EQ(line.Enter("alice", 3), "WWW");
  ASSERT_EQ(line.Enter("bob", 2), "WW");
  ASSERT_EQ(line.Enter("carol", 2), "WW");
  EXPECT_EQ(line.Done("alice"), "alice#9");
  EXPECT_EQ(line.Done("alice"), "bob#5");
  EXPECT_EQ(line.Done("bob"), "carol#1");
  EXPECT_EQ(line.Done("carol"), "alice#10");
  EXPECT_EQ(line.Done("alice"), "bob#6");
  EXPECT_EQ(line.Done("bob"), "carol#2");
  EXPECT_EQ(line.Done("carol"), "alice#11");
}

TEST(CallShares, APlaceNoWaitingCallMayTakeStaysFree) {
  Line line;
  ASSERT_EQ(line.Enter("alice", 8), Times('R', 8));
  ASSERT_EQ(line.Enter("bob", 4), "RRRR");
  ASSERT_EQ(line.Enter("root", 1), "R");
  ASSERT_EQ(line.Enter("alice", 1), "W");
  ASSERT_EQ(line.Enter("bob", 1), "W");
  // Root's place is reserved: the users' 12 still run.
  EXPECT_EQ(line.Done("root"), "");
  // Alice already runs her 8: Bob's freed place goes back to Bob.
  EXPECT_EQ(line.Done("bob"), "bob#5");
  EXPECT_EQ(line.Done("alice"), "alice#9");
  // With nobody waiting, a newcomer runs at once.
  EXPECT_EQ(line.Done("alice"), "");
  EXPECT_EQ(line.Enter("carol", 1), "R");
}

TEST(CallShares, ACallThatGivesUpLeavesTheLine) {
  Line line;
  ASSERT_EQ(line.Enter("alice", 8), Times('R', 8));
  ASSERT_EQ(line.Enter("alice", 16), Times('W', 16));
  EXPECT_TRUE(line.Leave("alice#9"));
  EXPECT_EQ(line.Enter("alice", 1), "W");  // its place in line is free again
  EXPECT_EQ(line.Done("alice"), "alice#10");
  EXPECT_FALSE(line.Leave("alice#10"));  // admitted already: it holds a place now
  EXPECT_FALSE(line.Leave("alice#9"));
}

}  // namespace
}  // namespace halvorn::server
