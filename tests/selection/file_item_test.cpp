/*
 * Checks the tree of TVFFileInTorrentItem nodes that makeFileItemsFromStorageEntries builds from
 * storage entries. It covers creation order, parent and child links, and folder sizes summed from
 * leaves. It covers the three-valued prio (1 on, 0 off, -1 mixed), which spreads down to
 * descendants and is recounted upward through ancestors. It also covers copying leaf choices back
 * into the entries, sorting with folders first, and leaving padding files out. Small helpers build
 * entries from (path, size, prio) tuples and find nodes by full path in tree.items, which holds
 * every node in creation order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "selection/file_item.h"

namespace tvf {
namespace {

using Item = TVFFileInTorrentItem;
using Entries = std::vector<TVFFileEntryInStorage::Ptr>;

// Entries come out in list order, so an entry's position is the index that a leaf's sidx later
// refers to.
Entries entriesOf(std::initializer_list<std::tuple<const char*, int64_t, int>> list) {
    Entries out;
    for (const auto& [path, size, prio] : list) {
        out.push_back(TVFFileEntryInStorage::fileEntryWithPath(path, size, prio));
    }
    return out;
}

// Two files under one top folder, one of them nested in cd1. This gives four nodes, with leaf
// sizes 100 and 20 that make the top folder 120.
Entries album() {
    return entriesOf({{"Album/cd1/a.mp3", 100, 1}, {"Album/b.txt", 20, 1}});
}

// Linear search by full path. A miss records a non-fatal failure and returns nullptr, so the test
// goes on to its next expectation.
Item* find(const TVFFileItemTree& tree, const std::string& path) {
    for (Item* n : tree.items) {
        if (n->path() == path) return n;
    }
    ADD_FAILURE() << "no node " << path;
    return nullptr;
}

// Path-to-prio map of the whole tree, so a complete state can be compared in one expectation.
std::map<std::string, int> states(const TVFFileItemTree& tree) {
    std::map<std::string, int> out;
    for (Item* n : tree.items) out[n->path()] = n->prio();
    return out;
}

// A folder node is created the first time its path is met, before the file under it. That gives
// Album, Album/cd1, a.mp3, b.txt. Folders carry no sidx, and leaves carry their entry's index.
// Album's size is 100 + 20 = 120.
TEST(FileTree, AlbumGivesFourNodesInCreationOrder) {
    auto tree = makeFileItemsFromStorageEntries(album());
    ASSERT_EQ(tree.items.size(), 4u);
    struct Expect {
        const char* path;
        bool leaf;
        std::optional<size_t> sidx;
        std::optional<uint64_t> size;
    } expect[] = {
        {"Album", false, std::nullopt, 120},
        {"Album/cd1", false, std::nullopt, 100},
        {"Album/cd1/a.mp3", true, 0, 100},
        {"Album/b.txt", true, 1, 20},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tree.items[i]->path(), expect[i].path);
        EXPECT_EQ(tree.items[i]->isLeaf(), expect[i].leaf) << expect[i].path;
        EXPECT_EQ(tree.items[i]->sidx(), expect[i].sidx) << expect[i].path;
        EXPECT_EQ(tree.items[i]->size(), expect[i].size) << expect[i].path;
        EXPECT_EQ(tree.items[i]->prio(), 1) << expect[i].path;
    }
    // root() is the first of tree.roots, and there is only one root here.
    Item* top = tree.root();
    EXPECT_EQ(top, tree.roots.front().get());
    EXPECT_EQ(tree.roots.size(), 1u);
    EXPECT_EQ(top->parent(), nullptr);
    ASSERT_EQ(top->numberOfChildren(), 2);
    EXPECT_EQ(top->childAtIndex(0)->name(), "cd1");
    EXPECT_EQ(top->childAtIndex(1)->name(), "b.txt");
    // An index past the last child yields nullptr.
    EXPECT_EQ(top->childAtIndex(2), nullptr);
    EXPECT_EQ(top->childAtIndex(0)->parent(), top);
    EXPECT_EQ(tree.items[2]->parent(), tree.items[1]);
    // A leaf answers -1 and a null children pointer, unlike an empty folder, which answers 0.
    EXPECT_EQ(tree.items[2]->numberOfChildren(), -1);
    EXPECT_EQ(tree.items[2]->children(), nullptr);
}

// A path without a slash makes a single leaf that is also the root. Its extension is the text
// after the last dot.
TEST(FileTree, SingleFileTorrentIsOneLeaf) {
    auto tree = makeFileItemsFromStorageEntries(entriesOf({{"movie.mkv", 7, 1}}));
    ASSERT_EQ(tree.items.size(), 1u);
    EXPECT_TRUE(tree.root()->isLeaf());
    EXPECT_EQ(tree.root()->numberOfChildren(), -1);
    EXPECT_EQ(tree.root()->sidx(), 0u);
    EXPECT_EQ(tree.root()->fileExt(), "mkv");
}

// The rule under test: setting a node sets every descendant, and each ancestor then becomes 1 if
// all counted children are 1, 0 if all are 0, else -1. First step: a.mp3 off leaves cd1 with one
// child at 0, so cd1 is 0. Album then holds cd1 at 0 and b.txt at 1, so it is -1. In the fifth
// step, a.mp3 off while b.txt is already off makes every node 0.
TEST(FileTree, SwitchingStates) {
    using S = std::map<std::string, int>;
    struct Step {
        const char* node;
        int state;
        S expect;
    } steps[] = {
        {"Album/cd1/a.mp3", 0,
         S{{"Album", -1}, {"Album/cd1", 0}, {"Album/cd1/a.mp3", 0}, {"Album/b.txt", 1}}},
        {"Album", 0, S{{"Album", 0}, {"Album/cd1", 0}, {"Album/cd1/a.mp3", 0}, {"Album/b.txt", 0}}},
        {"Album", 1, S{{"Album", 1}, {"Album/cd1", 1}, {"Album/cd1/a.mp3", 1}, {"Album/b.txt", 1}}},
        {"Album/b.txt", 0,
         S{{"Album", -1}, {"Album/cd1", 1}, {"Album/cd1/a.mp3", 1}, {"Album/b.txt", 0}}},
        {"Album/cd1/a.mp3", 0,
         S{{"Album", 0}, {"Album/cd1", 0}, {"Album/cd1/a.mp3", 0}, {"Album/b.txt", 0}}},
        {"Album/cd1/a.mp3", 1,
         S{{"Album", -1}, {"Album/cd1", 1}, {"Album/cd1/a.mp3", 1}, {"Album/b.txt", 0}}},
    };
    // The same tree is used for all steps, so each expectation depends on the states left by the
    // steps before it.
    auto tree = makeFileItemsFromStorageEntries(album());
    for (const auto& st : steps) {
        find(tree, st.node)->adjustPrio(st.state);
        EXPECT_EQ(states(tree), st.expect) << st.node << " -> " << st.state;
    }
}

// X holds a (off) and Y, which is mixed because b is off and c is on. A mixed child alone makes X
// mixed, although no child of X is on.
TEST(FileTree, FolderWithAnOffFileAndAMixedFolderIsMixed) {
    auto tree = makeFileItemsFromStorageEntries(
        entriesOf({{"X/a", 1, 1}, {"X/Y/b", 1, 1}, {"X/Y/c", 1, 1}}));
    find(tree, "X/Y/b")->adjustPrio(0);
    find(tree, "X/a")->adjustPrio(0);
    EXPECT_EQ(find(tree, "X/Y")->prio(), -1);
    EXPECT_EQ(find(tree, "X")->prio(), -1);
}

// Prio 2 is neither 0 nor 1. It is still stored on cd1 and carried down to a.mp3. When a parent
// recounts, such a child counts as neither on nor off: Album sees only b.txt at 1 and becomes 1.
// Later, with b.txt at 2 as well, nothing is counted and Album becomes -1.
TEST(FileTree, UnknownStateIsLoggedOnceAndCountedAsNeither) {
    auto tree = makeFileItemsFromStorageEntries(album());
    testing::internal::CaptureStderr();
    find(tree, "Album/cd1")->adjustPrio(2);
    std::string err = testing::internal::GetCapturedStderr();
    size_t first = err.find("assertion failed: adjustPrio was passed unknown newPrio: 2");
    ASSERT_NE(first, std::string::npos) << err;
    // Searching again past the first match checks that the message appears once, although the
    // value also reached a.mp3.
    EXPECT_EQ(err.find("assertion failed", first + 1), std::string::npos) << err;
    EXPECT_EQ(find(tree, "Album/cd1")->prio(), 2);
    EXPECT_EQ(find(tree, "Album/cd1/a.mp3")->prio(), 2);
    // cd1 (2) counts as nothing; b.txt is on, so the top is on.
    EXPECT_EQ(find(tree, "Album")->prio(), 1);

    find(tree, "Album/b.txt")->adjustPrio(0);
    EXPECT_EQ(find(tree, "Album")->prio(), 0);
    testing::internal::CaptureStderr();
    find(tree, "Album/b.txt")->adjustPrio(2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(find(tree, "Album")->prio(), -1);  // nothing counted
}

// The folder size is taken from the entries when the tree is built and is not read again.
TEST(FileTree, FolderSizeIsSummedOnceAndKept) {
    auto entries = album();
    auto tree = makeFileItemsFromStorageEntries(entries);
    EXPECT_EQ(tree.root()->size(), 120u);
    entries[1]->setSize(1000);  // sizes do not change while the window is open
    EXPECT_EQ(tree.root()->size(), 120u);
    // The -5 entry adds nothing to D, so D is 3 and not -2.
    auto negative = makeFileItemsFromStorageEntries(entriesOf({{"D/a", -5, 1}, {"D/b", 3, 1}}));
    EXPECT_EQ(negative.root()->size(), 3u);
}

// updatePrioEntries writes each leaf's prio into the entry at that leaf's sidx. Switching cd1 off
// reaches a.mp3, which is entry 0, while b.txt (entry 1) stays 1.
TEST(FileTree, ChoiceIsCopiedBackIntoTheEntries) {
    auto entries = album();
    auto tree = makeFileItemsFromStorageEntries(entries);
    find(tree, "Album/cd1")->adjustPrio(0);
    updatePrioEntries(entries, tree.items);
    EXPECT_EQ(entries[0]->prio(), 0);
    EXPECT_EQ(entries[1]->prio(), 1);
    // Fewer entries than nodes claim: nothing out of range is touched.
    Entries shorter{entries[0]};
    // b.txt's sidx of 1 lies past this one-entry vector.
    updatePrioEntries(shorter, tree.items);
}

// "A//b" skips its empty middle component, so b lands directly under A. "A/" ends with an empty
// component and leaves the running path at "A", which already exists, so that entry makes no node.
TEST(FileTree, EmptyComponentsLeaveTheRunningPathUnchanged) {
    auto tree = makeFileItemsFromStorageEntries(
        entriesOf({{"A//b", 1, 1}, {"A/", 2, 1}, {"/c", 3, 1}, {"", 4, 1}}));
    std::vector<std::string> paths;
    for (Item* n : tree.items) paths.push_back(n->path());
    // "/c" starts with an empty component, which makes a node of its own;
    // the entry "" then finds that node and adds none.
    EXPECT_EQ(paths, (std::vector<std::string>{"A", "A/b", "", "c"}));
    // Leaves keep the index of the entry they came from. Entries 1 and 3 gave no leaf.
    EXPECT_EQ(find(tree, "A/b")->sidx(), 0u);
    EXPECT_EQ(find(tree, "c")->sidx(), 2u);
    EXPECT_EQ(find(tree, "c")->parent(), find(tree, ""));
    // The roots are A and the node with the empty path.
    EXPECT_EQ(tree.roots.size(), 2u);
    // root() is A, the first root, and switching it off reaches its leaf.
    tree.root()->adjustPrio(0);
    EXPECT_EQ(find(tree, "A/b")->prio(), 0);
}

// The extension is the text after the last dot. A name whose only dot is its first character has
// none, and x.tar.zzqq gives "zzqq". An unknown extension's kind is the extension in capitals plus
// " File". A folder has no extension at all (nullopt, not ""), and its icon is "folder".
TEST(FileTree, NamesExtensionsAndKinds) {
    auto tree = makeFileItemsFromStorageEntries(entriesOf(
        {{"T/a.mp3", 1, 1}, {"T/.hidden", 1, 1}, {"T/noext", 1, 1}, {"T/x.tar.zzqq", 1, 1}}));
    EXPECT_EQ(find(tree, "T/a.mp3")->name(), "a.mp3");
    EXPECT_EQ(find(tree, "T/a.mp3")->fileExt(), "mp3");
    EXPECT_EQ(find(tree, "T/.hidden")->fileExt(), "");
    EXPECT_EQ(find(tree, "T/noext")->fileExt(), "");
    EXPECT_EQ(find(tree, "T/x.tar.zzqq")->fileExt(), "zzqq");
    EXPECT_EQ(find(tree, "T/x.tar.zzqq")->kind(), "ZZQQ File");
    EXPECT_EQ(tree.root()->fileExt(), std::nullopt);
    EXPECT_FALSE(tree.root()->kind().empty());
    EXPECT_EQ(tree.root()->icon(), "folder");
    EXPECT_FALSE(find(tree, "T/a.mp3")->icon().empty());
}

// withFoldersFirst puts a Leaf key before the given keys, so folders sort ahead of files at every
// level, each group by ascending size. Folder a sums to 70 + 5 + 1 = 76, so at the top z (50)
// precedes a (76), and small.bin (10) precedes big.bin (900). Inside a, the folder inner comes
// first, then w (1) and x (70).
TEST(FileTree, SortingPutsFoldersFirstAtEveryLevel) {
    auto tree = makeFileItemsFromStorageEntries(entriesOf({
        {"R/big.bin", 900, 1},
        {"R/z/one", 50, 1},
        {"R/small.bin", 10, 1},
        {"R/a/x", 70, 1},
        {"R/a/inner/y", 5, 1},
        {"R/a/w", 1, 1},
    }));
    // forKey gives an optional descriptor; "size" is known, while "name" gives none.
    auto bySize = withFoldersFirst({*TVFFileSortDescriptor::forKey("size")});
    ASSERT_EQ(bySize.size(), 2u);
    tree.root()->sortChildrenUsingDescriptors(bySize);
    auto names = [](const Item* n) {
        std::vector<std::string> out;
        for (const auto& c : *n->children()) out.push_back(c->name());
        return out;
    };
    EXPECT_EQ(names(tree.root()), (std::vector<std::string>{"z", "a", "small.bin", "big.bin"}));
    EXPECT_EQ(names(find(tree, "R/a")), (std::vector<std::string>{"inner", "w", "x"}));

    // Path with false sorts in descending order: z before a, small.bin before big.bin.
    auto byPath = withFoldersFirst({{TVFFileSortKey::Leaf}, {TVFFileSortKey::Path, false}});
    EXPECT_EQ(byPath.size(), 2u);  // a leading leaf is not doubled
    tree.root()->sortChildrenUsingDescriptors(byPath);
    EXPECT_EQ(names(tree.root()), (std::vector<std::string>{"z", "a", "small.bin", "big.bin"}));

    auto items = tree.items;
    // sortFileItems orders a flat list. "R" is a prefix of every other path, so it sorts first.
    sortFileItems(items, {{TVFFileSortKey::Path}});
    EXPECT_EQ(items.front()->path(), "R");
    EXPECT_FALSE(TVFFileSortDescriptor::forKey("name"));
}

// Case is ignored: "A" and "a2" both come before "b", and "C" comes last.
TEST(FileTree, PathOrderIgnoresCase) {
    auto tree = makeFileItemsFromStorageEntries(
        entriesOf({{"R/b", 1, 1}, {"R/A", 1, 1}, {"R/a2", 1, 1}, {"R/C", 1, 1}}));
    tree.root()->sortChildrenUsingDescriptors({{TVFFileSortKey::Path}});
    std::vector<std::string> got;
    for (const auto& c : *tree.root()->children()) got.push_back(c->name());
    EXPECT_EQ(got, (std::vector<std::string>{"A", "a2", "b", "C"}));
}

// The switching rule as first written: every node asks its parent to recount
// after each change. The tree's own switching must end in the same states.
void plainAdjust(Item* n, int v, Item* sender) {
    // s is the node that started the change. It is passed unchanged down the recursion, so every
    // upward recount is told the same origin.
    Item* s = sender ? sender : n;
    n->setPrio(v);
    if (auto* kids = n->children()) {
        // Every descendant gets the same value before the node's parent recounts.
        for (const auto& c : *kids) plainAdjust(c.get(), v, s);
    }
    // Each node on the way asks its parent to recount, so ancestors are recounted once for every
    // changed node below them.
    if (n->parent()) n->parent()->adjustPrioUp(s);
}

// The fixed seed makes every run identical. Each of 40 rounds builds up to 30 files under T, at
// depth 0 to 3 in folders d0 to d2, and applies 12 random switches. One switch in four also passes
// a random sender. Both trees must agree on every node after each switch.
TEST(FileTree, SwitchingMatchesTheStepByStepRuleOnRandomTrees) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        Entries entries;
        int files = 1 + static_cast<int>(rng() % 30);
        for (int i = 0; i < files; ++i) {
            std::string path = "T";
            int depth = static_cast<int>(rng() % 4);
            for (int d = 0; d < depth; ++d) path += "/d" + std::to_string(rng() % 3);
            path += "/f" + std::to_string(i);
            entries.push_back(TVFFileEntryInStorage::fileEntryWithPath(path, 1, 1));
        }
        auto mine = makeFileItemsFromStorageEntries(entries);
        // Two trees built from the same entries list their nodes in the same order, so items[i]
        // names the same path in both.
        auto plain = makeFileItemsFromStorageEntries(entries);
        ASSERT_EQ(mine.items.size(), plain.items.size());
        for (int step = 0; step < 12; ++step) {
            size_t at = rng() % mine.items.size();
            int v = static_cast<int>(rng() % 2);
            std::optional<size_t> sender;
            // The sender is any node, not necessarily related to the one switched, and both trees
            // receive their matching node.
            if (rng() % 4 == 0) sender = rng() % mine.items.size();
            mine.items[at]->adjustPrio(v, sender ? mine.items[*sender] : nullptr);
            plainAdjust(plain.items[at], v, sender ? plain.items[*sender] : nullptr);
            for (size_t i = 0; i < mine.items.size(); ++i) {
                ASSERT_EQ(mine.items[i]->prio(), plain.items[i]->prio())
                    << "round " << round << " step " << step << " node " << mine.items[i]->path();
            }
        }
    }
}

// With no parent, itemWithPath returns an owning pointer to a new root. Given a parent, it returns
// a plain pointer to a child that is already linked in. A childless folder answers null children
// but a count of 0. After the child joins, the folder's size includes it, and the folder's prio
// follows it both ways.
TEST(FileTree, ItemsMadeByHandJoinTheirParent) {
    auto top = Item::itemWithPath("Top", std::nullopt, 1, false, std::nullopt);
    EXPECT_EQ(top->children(), nullptr);
    EXPECT_EQ(top->numberOfChildren(), 0);
    Item* child = Item::itemWithPath("Top/f", 5, 1, true, *top, 0);
    EXPECT_EQ(child->parent(), top.get());
    EXPECT_EQ(top->childAtIndex(0), child);
    EXPECT_EQ(top->size(), 5u);
    child->adjustPrio(0);
    EXPECT_EQ(top->prio(), 0);
    child->adjustPrio(1);
    EXPECT_EQ(top->prio(), 1);
}

// A 2000-level chain of folders plus one file gives 2001 nodes. The file's size must reach the
// top, and switching the file off must recount every ancestor up to the root.
TEST(FileTree, DeepPathsWork) {
    std::string path = "T";
    for (int i = 0; i < 2000; ++i) path += "/d";
    auto tree = makeFileItemsFromStorageEntries(entriesOf({{path.c_str(), 3, 1}}));
    EXPECT_EQ(tree.items.size(), 2001u);
    EXPECT_EQ(tree.root()->size(), 3u);
    tree.items.back()->adjustPrio(0);
    EXPECT_EQ(tree.root()->prio(), 0);
}

}  // namespace
}  // namespace tvf

namespace tvf {
namespace {

// A path counts as padding only when a ".pad" folder holds a name made entirely of digits. That
// holds at the top or under a folder. "x", an empty name, "pad" without the dot, or "a.pad" do not
// qualify.
TEST(FileTree, PaddingFilesOfHybridTorrentsAreLeftOut) {
    struct Case {
        const char* path;
        bool padding;
    };
    for (auto c :
         {Case{"Album/.pad/13384", true}, Case{".pad/5", true}, Case{"Album/.pad/x", false},
          Case{"Album/pad/12", false}, Case{"Album/.pad/", false}, Case{"a.pad/1", false},
          Case{"Album/cd1/a.mp3", false}}) {
        EXPECT_EQ(isPaddingFilePath(c.path), c.padding) << c.path;
    }
    // Padding entries sit between real ones. Leaves must still point at indices 0 and 2, so that
    // updatePrioEntries writes to the right entries.
    Entries entries = entriesOf({{"Album/b.txt", 10, 1},
                                 {"Album/.pad/13384", 13384, 1},
                                 {"Album/cd1/a.mp3", 20, 1},
                                 {"Album/.pad/9152", 9152, 1}});
    auto tree = makeFileItemsFromStorageEntries(entries);
    // No node of any kind is made for the padding files or their ".pad" folder.
    for (auto* item : tree.items) EXPECT_EQ(item->name().find(".pad"), std::string::npos);
    EXPECT_EQ(tree.root()->numberOfChildren(), 2);  // b.txt and cd1
    // Switching the whole torrent off leaves the padding entries as they were.
    tree.root()->adjustPrio(0);
    updatePrioEntries(entries, tree.items);
    EXPECT_EQ(entries[0]->prio(), 0);
    EXPECT_EQ(entries[1]->prio(), 1);
    EXPECT_EQ(entries[2]->prio(), 0);
    EXPECT_EQ(entries[3]->prio(), 1);
}

}  // namespace
}  // namespace tvf
