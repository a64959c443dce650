// The file tree shown before a download starts: one node per file and folder
// of a torrent, each on, off or (folders) mixed. Switching a node switches its
// subtree and recomputes the folders above. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/file_entry.h"

namespace tvf {

// What the tree sorts by; all ascending by default.
enum class TVFFileSortKey { Leaf, Path, Size, Kind };

struct TVFFileSortDescriptor {
    TVFFileSortKey key;
    bool ascending = true;

    // The descriptor for "leaf", "path", "size" or "kind".
    static std::optional<TVFFileSortDescriptor> forKey(std::string_view key);
};

class TVFFileInTorrentItem {
  public:
    using Owned = std::unique_ptr<TVFFileInTorrentItem>;
    using Children = std::vector<Owned>;

    // Node states; folders may also be mixed.
    static constexpr int kOn = 1;
    static constexpr int kOff = 0;
    static constexpr int kMixed = -1;

    TVFFileInTorrentItem(std::string path, std::optional<uint64_t> size, int prio, bool leaf,
                         std::optional<size_t> sidx);
    ~TVFFileInTorrentItem();
    TVFFileInTorrentItem(const TVFFileInTorrentItem&) = delete;
    TVFFileInTorrentItem& operator=(const TVFFileInTorrentItem&) = delete;

    // A node without parent.
    static Owned itemWithPath(std::string path, std::optional<uint64_t> size, int prio, bool leaf,
                              std::optional<size_t> sidx);
    // A node appended to `parent`, which owns it.
    static TVFFileInTorrentItem* itemWithPath(std::string path, std::optional<uint64_t> size,
                                              int prio, bool leaf, TVFFileInTorrentItem& parent,
                                              std::optional<size_t> sidx);

    // The children, or null before the first one is added.
    const Children* children() const { return hasChildren_ ? &children_ : nullptr; }
    TVFFileInTorrentItem* childAtIndex(size_t i) const;
    // -1 for a file; the number of children for a folder.
    long numberOfChildren() const;
    // Takes the node, sets its parent and returns it.
    TVFFileInTorrentItem* addChild(Owned child);

    // The last path component.
    std::string name() const;
    // A file's size; a folder's is the sum of its children's, kept once known.
    std::optional<uint64_t> size() const;
    // A file's extension without the dot ("" when none); nothing for folders.
    std::optional<std::string> fileExt() const;
    // The description of the file's kind, or the folder kind name.
    std::string kind() const;
    // Themed icon name.
    std::string icon() const;

    // Sorts the children, then theirs, down the whole subtree.
    void sortChildrenUsingDescriptors(const std::vector<TVFFileSortDescriptor>& descriptors);
    // Orders two nodes by the descriptors (negative, zero, positive).
    static int compare(const TVFFileInTorrentItem& a, const TVFFileInTorrentItem& b,
                       const std::vector<TVFFileSortDescriptor>& descriptors);

    // Sets the subtree to `newPrio` and brings the folders above up to date.
    // `sender` is the node where the change began (null: this one).
    void adjustPrio(int newPrio, TVFFileInTorrentItem* sender = nullptr);
    // Recomputes this folder's state from its children and walks upwards,
    // stopping at `sender`.
    void adjustPrioUp(const TVFFileInTorrentItem* sender);

    const std::string& path() const { return path_; }
    void setPath(std::string p);
    int prio() const { return prio_; }
    void setPrio(int p) { prio_ = p; }
    std::optional<size_t> sidx() const { return sidx_; }
    void setSidx(std::optional<size_t> i) { sidx_ = i; }
    bool isLeaf() const { return leaf_; }
    void setLeaf(bool leaf) { leaf_ = leaf; }
    TVFFileInTorrentItem* parent() const { return parent_; }

  private:
    int stateFromChildren() const;
    const std::string& pathSortKey() const;
    const std::string& kindSortKey() const;

    Children children_;
    bool hasChildren_ = false;
    mutable std::optional<uint64_t> size_;
    bool leaf_;
    std::string path_;
    int prio_;
    std::optional<size_t> sidx_;
    TVFFileInTorrentItem* parent_ = nullptr;  // not owned

    // Kept once computed: sorting asks for them many times.
    mutable std::optional<std::string> kind_;
    mutable std::optional<std::string> pathKey_;
    mutable std::optional<std::string> kindKey_;
};

// A whole tree: the top nodes own the rest; `items` lists every node in
// creation order, the top node first.
struct TVFFileItemTree {
    std::vector<TVFFileInTorrentItem::Owned> roots;
    std::vector<TVFFileInTorrentItem*> items;

    TVFFileInTorrentItem* root() const { return items.empty() ? nullptr : items.front(); }
};

// Builds the tree of a torrent's file entries in one pass.
// True for the padding files libtorrent puts into hybrid torrents
// (".pad/<size>"); the tree leaves them out, the entries keep them.
bool isPaddingFilePath(std::string_view path);

TVFFileItemTree makeFileItemsFromStorageEntries(
    const std::vector<TVFFileEntryInStorage::Ptr>& entries);

// Copies every file node's state into the priority of its entry.
void updatePrioEntries(const std::vector<TVFFileEntryInStorage::Ptr>& entries,
                       const std::vector<TVFFileInTorrentItem*>& items);

// Folders first, then the given descriptors (a leading "leaf" is not doubled).
std::vector<TVFFileSortDescriptor> withFoldersFirst(std::vector<TVFFileSortDescriptor> descriptors);

// Sorts a flat node list with the descriptors.
void sortFileItems(std::vector<TVFFileInTorrentItem*>& items,
                   const std::vector<TVFFileSortDescriptor>& descriptors);

}  // namespace tvf
