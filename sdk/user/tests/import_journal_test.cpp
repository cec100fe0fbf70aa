// The journal that commits an import: what a crash leaves must never move
// anything outside the destinations' own directories.
#include "sdk/user/import_journal.hpp"

#include <gtest/gtest.h>

namespace kivo::sdk::bundle {
namespace {

TEST(ImportJournal, RoundTripsAndRefusesMovesThatLeaveTheirDirectory) {
  ImportJournal j;
  j.owner = PendingOwner{"u_1", "Alice", "2026-01-02T03:04:05+00:00"};
  j.moves.push_back({"/h/u/models/.left_hand.urdf.0123.tmp", "/h/u/models/left_hand.urdf", {}});
  j.moves.push_back({"/h/u/t/.model.partial.01", "/h/u/t/model", fs::path("/h/u/t/.model.old.02")});
  auto back = parse_journal(journal_text(j));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->owner->user_id, "u_1");
  ASSERT_EQ(back->moves.size(), 2u);
  EXPECT_EQ(back->moves[1].aside, fs::path("/h/u/t/.model.old.02"));
  EXPECT_TRUE(parse_journal(R"({"moves":[]})")) << "the default user, nothing to move";

  const char* refused[] = {
      R"({"moves":[{"from":"/a/.x.tmp","to":"/b/x"}]})",                    // another directory
      R"({"moves":[{"from":"/a/y.tmp","to":"/a/x"}]})",                     // not hidden
      R"({"moves":[{"from":"a/.x.tmp","to":"a/x"}]})",                      // relative
      R"({"moves":[{"from":"/a/.x.p","to":"/a/x","aside":"/etc/.x.o"}]})",  // set aside elsewhere
      R"({"moves":[{"from":"/a/.x.tmp","to":"/a/.x.tmp"}]})",               // onto itself
      R"({"moves":[],"owner":{"user_id":"..","display_name":"A","created_at":"t"}})",
      R"({"moves":[],"owner":{"user_id":"","display_name":"A","created_at":"t"}})",
      R"({"moves":{}})",
      "not json",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_journal(text)) << text;
}

}  // namespace
}  // namespace kivo::sdk::bundle
