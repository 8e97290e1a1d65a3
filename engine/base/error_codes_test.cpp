/*
 * Tests the rules of the error table, the code and text an exception raised by name carries, and
 * the scope guards. The table test checks that names are unique, that codes lie in 1..99999 and
 * that texts are non-empty. It then requires that a code has several texts exactly when it is
 * listed as shared.
 */
#include "engine/base/error_codes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"

namespace vev {
namespace {

TEST(ErrorCodes, EachCodeHasOneTextUnlessSharedOnPurpose) {
  std::set<int> shared;
  for (const auto& s : SharedErrorCodes()) {
    EXPECT_TRUE(shared.insert(s.Code).second) << "listed twice as shared: " << s.Code;
    EXPECT_FALSE(s.Why.empty()) << s.Code;
  }
  // Collects the distinct texts per code, so the same text listed twice under one code does not
  // count as sharing.
  std::map<int, std::set<std::string_view>> texts;
  std::set<std::string_view> names;
  for (const auto& e : AllErrorDefs()) {
    EXPECT_TRUE(names.insert(e.Name).second) << e.Name;
    EXPECT_GT(e.Code, 0) << e.Name;
    EXPECT_LT(e.Code, 100000) << e.Name;  // shown in five digits
    EXPECT_FALSE(e.Text.empty()) << e.Name;
    texts[e.Code].insert(e.Text);
  }
  for (const auto& [code, set] : texts) {
    if (set.size() > 1) {
      EXPECT_TRUE(shared.contains(code))
          << "code " << code << " has " << set.size() << " texts but is not listed as shared";
    }
  }
  // A code listed as shared must really be raised with several texts.
  for (int code : shared) {
    EXPECT_GT(texts[code].size(), 1u) << "code " << code << " is listed as shared needlessly";
  }
}

TEST(ErrorCodes, RaisedByNameCarriesCodeAndFormattedText) {
  try {
    throw EVEVException(err::NilPointer);
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::NilPointer.Code);
    EXPECT_EQ(e.Message(), err::NilPointer.Text);
    // The expected suffix writes out NilPointer's code; with five digits, %.5d adds no zero
    // padding.
    EXPECT_EQ(std::string(e.what()), std::string(err::NilPointer.Text) + " - Native error: 11867");
  }
}

TEST(ScopeGuards, ExitRunsUnlessDismissedAndRollbackRunsUnlessCommitted) {
  int exits = 0;
  {
    TVEVScopeExit guard([&] { ++exits; });
  }
  {
    TVEVScopeExit guard([&] { ++exits; });
    guard.Dismiss();
  }
  EXPECT_EQ(exits, 1);

  int undone = 0;
  // This undo runs because the scope is left by the throw without a Commit; the second runs not at
  // all.
  try {
    TVEVRollback undo([&] { ++undone; });
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  {
    TVEVRollback undo([&] { ++undone; });
    undo.Commit();
  }
  EXPECT_EQ(undone, 1);
}

TEST(ScopeGuards, BestEffortDropsAndCountsTheError) {
  // Measured as a difference from the count on entry, so failures counted earlier in the process
  // do not matter.
  const unsigned long before = BestEffortFailures();
  bool ran = false;
  BestEffort("test", [&] {
    ran = true;
    throw EVEVException(err::NilPointer);
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(BestEffortFailures(), before + 1);
  // An undo that fails while a rollback runs does not escape the destructor.
  EXPECT_NO_THROW({ TVEVRollback undo([] { throw std::runtime_error("undo failed"); }); });
  // The failing undo is both kept inside the destructor and counted as a best-effort failure.
  EXPECT_EQ(BestEffortFailures(), before + 2);
}

}  // namespace
}  // namespace vev
