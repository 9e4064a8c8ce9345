// Listing a folder in a place others can write: the folder is reached without a link on the
// way, each entry is seen where it stands (a link as a link, a pipe as a pipe, nothing opened or
// waited on), and the bound on entries read holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/files.h"
#include "core/foreign_dirs.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(ForeignListing, SeesEntriesWhereTheyStandAndFollowsNoLinkOnTheWay) {
  test::TempHome home;
  const std::string h = home.home();
  const std::string place = h + "/place/a";
  const std::string outside = h + "/outside";
  ASSERT_TRUE(mkdirAll(place + "/sub"));
  ASSERT_TRUE(mkdirAll(outside + "/a"));
  ASSERT_TRUE(writeFileDirect(place + "/file", "x", 0644, false));
  ASSERT_TRUE(writeFileDirect(outside + "/a/planted", "x", 0644, false));
  ASSERT_EQ(::symlink(outside.c_str(), (place + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((place + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (h + "/linked").c_str()), 0);

  auto listing = listForeignDirHead({h, "place/a"}, 100);
  ASSERT_TRUE(listing.has_value());
  std::map<std::string, mode_t> kinds;
  for (const auto& e : listing->entries) kinds[e.name] = e.st.st_mode & S_IFMT;
  EXPECT_EQ(kinds, (std::map<std::string, mode_t>{
                       {"file", S_IFREG}, {"sub", S_IFDIR}, {"link", S_IFLNK}, {"pipe", S_IFIFO}}));
  EXPECT_FALSE(listing->cut);

  // A link as the folder, or as a folder on the way, lists nothing of what it points to.
  for (const char* rel : {"linked", "linked/a", "place/a/link"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(listForeignDirHead({h, rel}, 100).has_value());
  }

  // The bound counts entries read; the rest of the folder is left unread.
  auto bounded = listForeignDirHead({h, "place/a"}, 2);
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(bounded->entries.size(), 2u);
  EXPECT_TRUE(bounded->cut);
}

}  // namespace
}  // namespace zanu
