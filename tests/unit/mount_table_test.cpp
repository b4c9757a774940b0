/*
 * Checks the mount rules with small hand-written tables whose results are known, then with
 * thousands of random ones whose results must match the slow pairwise reference. Apart from the
 * point and folder lookup, which is given its paths directly, the tests build mount table text and
 * send it through ParseMountInfo, so a parser fault can show up as a failure of the visibility or
 * repeat tests too. The repeat tests pass pointers into the parsed vectors, which must therefore
 * stay alive and unchanged until the comparison is done.
 */
#include "rules/mount_table.h"

#include <gtest/gtest.h>

#include <random>

#include "mount_table_reference.h"

namespace trovik::rules {
namespace {

TEST(ParseMountInfo, ReadsMountPointAndTypeOfEveryLine) {
  // Seven lines yield five entries: the garbage line and the one without the " - " separator are
  // dropped, so entries[4] is the last line. The lines carry zero, one or two optional fields
  // before the separator, so the type cannot be read at a fixed column. The doubled backslashes
  // put the octal escapes themselves into the text: \040 is a space, \011 a tab and \134 a
  // backslash.
  const char* table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
      "24 22 0:5 / /my\\040disk\\011x rw master:3 shared:4 - xfs /dev/sdb1 rw\n"
      "25 22 0:40 / /mnt/back\\134slash rw - nfs4 server:/export rw,vers=4.2\n"
      "garbage line\n"
      "26 22 0:41 / /no/separator rw ext4 /dev/sdc rw\n"
      "27 22 0:42 / /run rw - tmpfs tmpfs rw";  // last line without a line end
  std::vector<MountEntry> entries = ParseMountInfo(table);
  // Must stop the test on a mismatch, because the checks below index up to entries[4].
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].mountPoint, "/");
  EXPECT_EQ(entries[0].fileSystem, "ext4");
  EXPECT_EQ(entries[0].id, 22u);
  EXPECT_EQ(entries[0].parentId, 1u);
  EXPECT_EQ(entries[2].id, 24u);
  EXPECT_EQ(entries[2].parentId, 22u);
  EXPECT_EQ(entries[0].major, 8u);
  EXPECT_EQ(entries[0].minor, 1u);
  EXPECT_EQ(entries[1].fileSystem, "proc");
  EXPECT_EQ(entries[2].mountPoint, "/my disk\tx");
  EXPECT_EQ(entries[0].root, "/");
  EXPECT_EQ(entries[2].fileSystem, "xfs");
  EXPECT_EQ(entries[3].mountPoint, "/mnt/back\\slash");
  EXPECT_EQ(entries[3].fileSystem, "nfs4");
  EXPECT_EQ(entries[4].mountPoint, "/run");
}

// Mount points of the entries that a path reaches, from a table of "id parent mount-point" rows.
std::vector<std::string> Reached(const std::vector<std::string>& rows) {
  std::string table;
  for (const std::string& row : rows) {
    // Splits at the second space and fills in the columns the rule does not need: "2 1 /home"
    // becomes "2 1 0:1 / /home rw - tmpfs none rw".
    std::size_t first = row.find(' '), second = row.find(' ', first + 1);
    table += row.substr(0, second) + " 0:1 / " + row.substr(second + 1) + " rw - tmpfs none rw\n";
  }
  std::vector<std::string> points;
  for (const MountEntry& entry : VisibleMounts(ParseMountInfo(table))) {
    points.push_back(entry.mountPoint);
  }
  return points;
}

TEST(VisibleMounts, OnlyWhatAPathReachesIsKept) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<std::string> reached;
  };
  // The reached lists are in row order, as the comparison is of whole vectors. In the hidden-mount
  // case, 4 stacks on 2 at /a, so 2 is hidden and 3, which hangs on 2, goes with it. In the last
  // case, 7 stacks on 5; that cuts off 4, whose parent is 5, then 5 itself, whose parent is 4, and
  // so 7 as well. The loop of 2 and 3 has no such cover and stays.
  const Case cases[] = {
      {"nested mounts all show",
       {"1 0 /", "2 1 /home", "3 2 /home/me", "4 1 /proc"},
       {"/", "/home", "/home/me", "/proc"}},
      {"a mount over a folder above another hides it",
       {"1 0 /", "2 1 /a/b", "3 1 /a"},
       {"/", "/a"}},
      {"a mount over the same path hides the one below",
       {"1 0 /", "2 1 /mnt", "3 2 /mnt"},
       {"/", "/mnt"}},
      {"what sits on a hidden mount is hidden too",
       {"1 0 /", "2 1 /a", "3 2 /a/x", "4 2 /a"},
       {"/", "/a"}},
      {"a mount made inside the covering one shows",
       {"1 0 /", "2 1 /a/b", "3 1 /a", "4 3 /a/b"},
       {"/", "/a", "/a/b"}},
      {"a sibling path is no cover", {"1 0 /", "2 1 /ab", "3 1 /a"}, {"/", "/ab", "/a"}},
      {"the same path twice on one parent: the later one shows",
       {"1 0 /", "2 1 /m", "3 1 /m"},
       {"/", "/m"}},
      {"a chain under a hidden mount is hidden, whatever the order of its rows",
       {"1 0 /", "4 3 /a/x/y", "3 2 /a/x", "2 1 /a", "5 1 /a"},
       {"/", "/a"}},
      {"a loop of parents shows, unless a mount of it is stacked over: then all of it is hidden",
       {"1 0 /", "2 3 /p", "3 2 /q", "4 5 /r", "5 4 /s", "6 5 /s/t", "7 5 /s"},
       {"/", "/p", "/q"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reached(c.rows), c.reached) << c.name;
  }
}

TEST(MountTable, KnowsEachPointAndEveryFolderAboveOne) {
  const MountTable table({"/", "/home/me", "/mnt/usb"});
  struct Case {
    const char* path;
    bool point;
    bool below;
  };
  // "/home/me" is a point with nothing under it, so below is false: a mount does not count as
  // below itself. "/mn" guards against matching by text alone, since it begins "/mnt" but is no
  // folder above it.
  const Case cases[] = {
      {"/", true, true},         {"/home", false, true},
      {"/home/me", true, false}, {"/home/me/x", false, false},
      {"/mnt", false, true},     {"/mn", false, false},
      {"/usr", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.IsMountPoint(c.path), c.point) << c.path;
    EXPECT_EQ(table.HasMountBelow(c.path), c.below) << c.path;
  }
}

TEST(RepeatedTrees, ABindOfAFolderAnotherWalkReachesIsLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;        // "device root mount-point", all walked, in walk order
    std::vector<std::string> boundaries;  // further mount points, not walked
    std::vector<bool> repeated;
  };
  // A repeat needs the same device and a path to the bind's root through another walked mount. For
  // the /me/music bind, the mount of /me at /home gives /home/music, with no boundary in between,
  // so it is a repeat. With /srv as a boundary, /srv/data can no longer be reached from /, so that
  // bind is kept. The flags follow walk order even where a later, wider mount does the covering.
  const Case cases[] = {
      {"other file systems are never repeats", {"8:1 / /", "8:2 / /home"}, {}, {false, false}},
      {"a bind of a folder of the root file system",
       {"8:1 / /", "8:1 /srv/data /mnt/d"},
       {},
       {false, true}},
      {"a bind of a folder of another mount, below its own root",
       {"8:1 / /", "8:2 /me /home", "8:2 /me/music /mnt/m"},
       {},
       {false, false, true}},
      {"the same tree twice: the first is kept",
       {"8:1 / /", "8:2 / /mnt/a", "8:2 / /mnt/b"},
       {},
       {false, false, true}},
      {"a bind whose source folder is under another mount point is kept",
       {"8:1 / /", "8:1 /srv/data /mnt/d"},
       {"/srv"},
       {false, false}},
      {"a bind mounted on its own source folder is kept",
       {"8:1 / /", "8:1 /srv /srv"},
       {},
       {false, false}},
      {"a bind of a deleted folder is kept",
       {"8:1 / /", "8:1 /gone//deleted /mnt/g"},
       {},
       {false, false}},
      {"a wider view listed later still covers",
       {"8:2 /me/music /a", "8:2 /me /b"},
       {},
       {true, false}},
      {"a name that only starts like the folder is no repeat",
       {"8:1 /srv /s", "8:1 /srv2 /t"},
       {},
       {false, false}},
  };
  for (const Case& c : cases) {
    std::string table;
    std::vector<std::string> boundaries = c.boundaries;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      table += std::to_string(10 + i) + " 1 " + c.rows[i] + " rw - ext4 /dev/x rw\n";
    }
    std::vector<MountEntry> entries = ParseMountInfo(table);
    // A dropped row would shift the flags against c.repeated, so the counts must agree first.
    ASSERT_EQ(entries.size(), c.rows.size()) << c.name;
    std::vector<const MountEntry*> walked;
    for (const MountEntry& entry : entries) {
      walked.push_back(&entry);
      // Walked mounts are boundaries too; this is what keeps the bind of /srv on /srv, as the walk
      // from / stops there.
      boundaries.push_back(entry.mountPoint);
    }
    EXPECT_EQ(RepeatedTrees(walked, boundaries), c.repeated) << c.name;
  }
}

// One row per entry, every field, so that two lists compare as text and a difference shows.
std::string Rows(const std::vector<MountEntry>& entries) {
  std::string rows;
  for (const MountEntry& e : entries) {
    rows += std::to_string(e.id) + " " + std::to_string(e.parentId) + " " +
            std::to_string(e.major) + ":" + std::to_string(e.minor) + " " + e.root + " " +
            e.mountPoint + " " + e.fileSystem + "\n";
  }
  return rows;
}

// A table drawn from few ids, devices and path pieces, so that stacks, covers, binds of one
// another's folders, missing parents and loops of parents are common; the odd path forms
// ("/a/", "//") that IsAtOrBelow has rules for are among them.
std::string RandomTable(std::mt19937& random) {
  // Gives 0 to n - 1, so n must not be zero. Each call advances the shared generator, so adding or
  // removing a draw changes every table after it.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const char* pieces[] = {"a", "b", "ab", "a/", "/a"};
  auto randomPath = [&] {
    std::string path = "/";
    for (std::size_t depth = pick(4); depth > 0; --depth) {
      // Adds a slash only where the path lacks one, so the odd forms come from the pieces: "a/"
      // then "b" gives "/a/b", "a/" at the end leaves "/a/", and "/a" first gives "//a". No pieces
      // at all gives "/".
      if (path.back() != '/') path += "/";
      path += pieces[pick(5)];
    }
    return path;
  };
  std::size_t count = 1 + pick(30);
  std::string table;
  for (std::size_t i = 0; i < count; ++i) {
    // About one row in eight draws its id from the whole range, which can duplicate another row's
    // id and leave its own number unused.
    std::size_t id = pick(8) == 0 ? 1 + pick(count) : i + 1;
    std::string root = pick(3) == 0 ? randomPath() : "/";
    if (pick(8) == 0) root += "//deleted";
    // Parents run from 0 to count + 1 while ids stay within 1 to count, so both ends name no
    // mount. A row may also name itself or a later row. Three minor numbers keep shared devices
    // frequent.
    table += std::to_string(id) + " " + std::to_string(pick(count + 2)) +
             " 8:" + std::to_string(pick(3)) + " " + root + " " + randomPath() +
             " rw - ext4 /dev/x rw\n";
  }
  return table;
}

TEST(MountRules, AgreeWithEveryPairComparedOnRandomTables) {
  // The fixed seed makes a build draw the same tables on each run, so a failure repeats.
  std::mt19937 random(20261220);
  for (int round = 0; round < 5000; ++round) {
    std::string table = RandomTable(random);
    std::vector<MountEntry> entries = ParseMountInfo(table);
    std::vector<MountEntry> visible = VisibleMounts(entries);
    // Stops at the first disagreement and prints the table text, which is enough to turn it into a
    // fixed case.
    ASSERT_EQ(Rows(visible), Rows(reference::VisibleMounts(entries))) << table;
    // The repeats among the visible mounts, as drives.cpp asks, and among every mount of the
    // table, duplicates and hidden ones included; every mount point a boundary, and all mounts
    // walked or every other one (the rest left out as if by their type).
    for (const std::vector<MountEntry>* list : {&visible, &entries}) {
      for (std::size_t step : {1, 2}) {
        std::vector<const MountEntry*> walked;
        std::vector<std::string> boundaries;
        for (std::size_t i = 0; i < list->size(); ++i) {
          // With step 2 only indexes 0, 2, 4 and so on are walked, while the line below still adds
          // every mount point. An unwalked mount thus covers nothing itself but can still cut off
          // a path through a walked one.
          if (i % step == 0) walked.push_back(&(*list)[i]);
          boundaries.push_back((*list)[i].mountPoint);
        }
        ASSERT_EQ(RepeatedTrees(walked, boundaries), reference::RepeatedTrees(walked, boundaries))
            << table;
      }
    }
  }
}

}  // namespace
}  // namespace trovik::rules
