/*
 * Builds and maintains the pre-download file tree. makeFileItemsFromStorageEntries splits each
 * entry's path into folder and file nodes, each owned by its parent through unique_ptr, and lists
 * every node in creation order. Nodes compute folder sizes, kinds and sort keys on demand and keep
 * them in mutable caches, which setPath clears. adjustPrio overwrites a subtree, recounts its
 * folders bottom-up, then walks the ancestors through adjustPrioUp. updatePrioEntries copies file
 * states back to the entries through the index each file node stored.
 */
#include "selection/file_item.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "common/file_kinds.h"
#include "system/log.h"

namespace tvf {

namespace {

// Looked up once for the whole run; when the lookup gives nothing, every folder's kind reads
// "Folder".
const std::string& folderKindName() {
    static const std::string name =
        NKTFileUtils::localizedDescriptionForUTIType("inode/directory").value_or("Folder");
    return name;
}

// Case-folded text, for case-insensitive ordering.
std::string casefold(const std::string& s) {
    gchar* folded = g_utf8_casefold(s.c_str(), static_cast<gssize>(s.size()));
    std::string out = folded ? folded : s;
    g_free(folded);
    return out;
}

// A key whose byte order is the locale's order of the case-folded text.
std::string collationKey(const std::string& s) {
    std::string folded = casefold(s);
    gchar* key =
        g_utf8_collate_key_for_filename(folded.c_str(), static_cast<gssize>(folded.size()));
    // A null key falls back to the folded text, which still compares, only not in locale order.
    std::string out = key ? key : folded;
    g_free(key);
    return out;
}

// Clamps a comparison to -1, 0 or 1, so compare can negate it for descending order without
// overflow.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// Every node of the subtree, parents before children.
std::vector<TVFFileInTorrentItem*> subtree(TVFFileInTorrentItem* top) {
    std::vector<TVFFileInTorrentItem*> out{top};
    // The vector is both result and queue, indexed because push_back may reallocate; each child
    // lands after its parent, so walking it backwards visits children first.
    for (size_t i = 0; i < out.size(); ++i) {
        if (auto* kids = out[i]->children()) {
            for (const auto& c : *kids) out.push_back(c.get());
        }
    }
    return out;
}

}  // namespace

std::optional<TVFFileSortDescriptor> TVFFileSortDescriptor::forKey(std::string_view key) {
    if (key == "leaf") return TVFFileSortDescriptor{TVFFileSortKey::Leaf};
    if (key == "path") return TVFFileSortDescriptor{TVFFileSortKey::Path};
    if (key == "size") return TVFFileSortDescriptor{TVFFileSortKey::Size};
    if (key == "kind") return TVFFileSortDescriptor{TVFFileSortKey::Kind};
    return std::nullopt;
}

TVFFileInTorrentItem::TVFFileInTorrentItem(std::string path, std::optional<uint64_t> size, int prio,
                                           bool leaf, std::optional<size_t> sidx)
    : size_(size), leaf_(leaf), path_(std::move(path)), prio_(prio), sidx_(sidx) {}

TVFFileInTorrentItem::~TVFFileInTorrentItem() {
    // Released one node at a time, so a very deep tree cannot exhaust the stack.
    Children pending = std::move(children_);
    while (!pending.empty()) {
        Owned node = std::move(pending.back());
        pending.pop_back();
        // Each node's children move into pending before the node dies, so its own destructor finds
        // children_ empty and does not recurse.
        for (auto& c : node->children_) pending.push_back(std::move(c));
        node->children_.clear();
    }
}

TVFFileInTorrentItem::Owned TVFFileInTorrentItem::itemWithPath(std::string path,
                                                               std::optional<uint64_t> size,
                                                               int prio, bool leaf,
                                                               std::optional<size_t> sidx) {
    return std::make_unique<TVFFileInTorrentItem>(std::move(path), size, prio, leaf, sidx);
}

TVFFileInTorrentItem* TVFFileInTorrentItem::itemWithPath(std::string path,
                                                         std::optional<uint64_t> size, int prio,
                                                         bool leaf, TVFFileInTorrentItem& parent,
                                                         std::optional<size_t> sidx) {
    return parent.addChild(itemWithPath(std::move(path), size, prio, leaf, sidx));
}

TVFFileInTorrentItem* TVFFileInTorrentItem::childAtIndex(size_t i) const {
    // Null for an index past the end, and on a node that never got a child.
    if (!hasChildren_ || i >= children_.size()) return nullptr;
    return children_[i].get();
}

long TVFFileInTorrentItem::numberOfChildren() const {
    // A file reports -1 even if children were added to it.
    if (leaf_) return -1;
    return static_cast<long>(children_.size());
}

TVFFileInTorrentItem* TVFFileInTorrentItem::addChild(Owned child) {
    if (!child) return nullptr;
    hasChildren_ = true;
    child->parent_ = this;
    children_.push_back(std::move(child));
    return children_.back().get();
}

std::string TVFFileInTorrentItem::name() const {
    std::string_view p = path_;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos || p.size() == 1) return std::string(p);
    return std::string(p.substr(slash + 1));
}

std::optional<uint64_t> TVFFileInTorrentItem::size() const {
    // A file's size, known or not, is returned as stored; so is a folder's once summed.
    if (size_ || leaf_) return size_;
    // Sums every folder below that has no size yet, deepest first.
    auto nodes = subtree(const_cast<TVFFileInTorrentItem*>(this));
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        TVFFileInTorrentItem* n = *it;
        if (n->leaf_ || n->size_) continue;
        // Deepest first, so each subfolder already holds its sum when its parent adds it; a file
        // without size counts 0. Files of 3 and 5 bytes plus a subfolder with one of 2 give the
        // subfolder 2 and the folder 10, both kept.
        uint64_t sum = 0;
        for (const auto& c : n->children_) sum += c->size_.value_or(0);
        n->size_ = sum;
    }
    return size_;
}

std::optional<std::string> TVFFileInTorrentItem::fileExt() const {
    if (!leaf_) return std::nullopt;
    std::string n = name();
    // "clip.tar.gz" gives "gz"; "README", ".hidden" and "name." give "".
    size_t dot = n.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot == 0) return std::string();
    return n.substr(dot + 1);
}

std::string TVFFileInTorrentItem::kind() const {
    if (!leaf_) return folderKindName();
    // Looked up once per file, kept until setPath.
    if (!kind_) {
        std::string ext = fileExt().value_or("");
        kind_ = ext.empty() ? NKTFileUtils::localizedDescriptionForExtension("")
                            : NKTFileUtils::localizedDescriptionForExtension(ext);
    }
    return *kind_;
}

std::string TVFFileInTorrentItem::icon() const {
    if (!leaf_) return "folder";
    return NKTFileUtils::iconForFileExtension(fileExt().value_or(""));
}

void TVFFileInTorrentItem::setPath(std::string p) {
    path_ = std::move(p);
    // Kind and both sort keys derive from the path, so they are recomputed on next use.
    kind_.reset();
    pathKey_.reset();
    kindKey_.reset();
}

const std::string& TVFFileInTorrentItem::pathSortKey() const {
    if (!pathKey_) pathKey_ = collationKey(path_);
    return *pathKey_;
}

const std::string& TVFFileInTorrentItem::kindSortKey() const {
    if (!kindKey_) kindKey_ = casefold(kind());
    return *kindKey_;
}

int TVFFileInTorrentItem::compare(const TVFFileInTorrentItem& a, const TVFFileInTorrentItem& b,
                                  const std::vector<TVFFileSortDescriptor>& descriptors) {
    for (const auto& d : descriptors) {
        int c = 0;
        switch (d.key) {
            case TVFFileSortKey::Leaf:
                // A folder (0) minus a file (1) gives -1, so ascending order puts folders first.
                c = static_cast<int>(a.leaf_) - static_cast<int>(b.leaf_);
                break;
            case TVFFileSortKey::Path:
                c = sign(a.pathSortKey().compare(b.pathSortKey()));
                break;
            case TVFFileSortKey::Size: {
                // A node without a size sorts as 0 bytes; asking a folder computes and stores its
                // sum.
                uint64_t sa = a.size().value_or(0), sb = b.size().value_or(0);
                c = (sa > sb) - (sa < sb);
                break;
            }
            case TVFFileSortKey::Kind:
                c = sign(a.kindSortKey().compare(b.kindSortKey()));
                break;
        }
        // The first descriptor that tells the nodes apart decides; when all tie, 0 lets the stable
        // sorts keep the earlier order.
        if (c != 0) return d.ascending ? c : -c;
    }
    return 0;
}

void TVFFileInTorrentItem::sortChildrenUsingDescriptors(
    const std::vector<TVFFileSortDescriptor>& descriptors) {
    // Sorting only moves owning pointers inside each children_, so the nodes collected beforehand
    // stay valid.
    for (TVFFileInTorrentItem* n : subtree(this)) {
        std::stable_sort(
            n->children_.begin(), n->children_.end(),
            [&](const Owned& a, const Owned& b) { return compare(*a, *b, descriptors) < 0; });
    }
}

int TVFFileInTorrentItem::stateFromChildren() const {
    int on = 0, off = 0, mixed = 0;
    for (const auto& c : children_) {
        switch (c->prio_) {
            case kOn:
                ++on;
                break;
            case kOff:
                ++off;
                break;
            case kMixed:
                ++mixed;
                break;
            default:
                break;  // counted as neither
        }
    }
    // On, on gives on; off, off gives off; any mix or any mixed child gives mixed. No counted
    // child at all, or only unknown states, also gives mixed.
    if (off == 0 && mixed == 0) return on > 0 ? kOn : kMixed;
    return (on == 0 && mixed == 0) ? kOff : kMixed;
}

void TVFFileInTorrentItem::adjustPrio(int newPrio, TVFFileInTorrentItem* sender) {
    // The recount below and the upward walk both skip this node, so where the change began keeps
    // newPrio.
    const TVFFileInTorrentItem* s = sender ? sender : this;
    if (newPrio != kOn && newPrio != kOff) {
        logError("assertion failed: adjustPrio was passed unknown newPrio: %@", newPrio);
    }
    // The subtree takes the new state. Each node used to ask its parent to
    // recount after every single child, which is quadratic in a folder's size;
    // recounting every folder once, deepest first, gives the same result
    // because a folder's last recount came after all of its children were set.
    auto nodes = subtree(this);
    for (TVFFileInTorrentItem* n : nodes) n->prio_ = newPrio;
    // Every node has newPrio by now, so each folder is recounted from children already final;
    // files and empty folders keep newPrio.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        TVFFileInTorrentItem* n = *it;
        if (n == s || n->leaf_ || n->children_.empty()) continue;
        n->prio_ = n->stateFromChildren();
    }
    if (parent_) parent_->adjustPrioUp(s);
}

void TVFFileInTorrentItem::adjustPrioUp(const TVFFileInTorrentItem* sender) {
    for (TVFFileInTorrentItem* n = this; n; n = n->parent_) {
        if (n == sender || n->leaf_) return;
        n->prio_ = n->stateFromChildren();
    }
}

bool isPaddingFilePath(std::string_view path) {
    // libtorrent names them ".pad/<size>", below the torrent's folder if any.
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == path.size()) return false;
    std::string_view size = path.substr(slash + 1);
    if (size.find_first_not_of("0123456789") != std::string_view::npos) return false;
    std::string_view dir = path.substr(0, slash);
    // ".pad/4096" and "Movie/.pad/4096" match; "Movie/x.pad/4096", ".pad/" and ".pad/4k" do not.
    return dir == ".pad" || (dir.size() > 5 && dir.substr(dir.size() - 5) == "/.pad");
}

TVFFileItemTree makeFileItemsFromStorageEntries(
    const std::vector<TVFFileEntryInStorage::Ptr>& entries) {
    TVFFileItemTree tree;
    std::unordered_map<std::string, size_t> index;  // path -> position in items
    index.reserve(entries.size() * 2);
    tree.items.reserve(entries.size() * 2);
    // The path joined so far names each node and keys the index, so a folder shared by many
    // entries is created once.
    std::string running;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (!entry) continue;
        const std::string path = entry->path();
        // Hybrid torrents align files with padding files; nobody picks those.
        if (isPaddingFilePath(path)) continue;
        const int prio = entry->prio();
        const int64_t entrySize = entry->size();
        running.clear();
        TVFFileInTorrentItem* parent = nullptr;
        size_t start = 0;
        for (;;) {
            size_t slash = path.find('/', start);
            bool last = slash == std::string::npos;
            std::string_view comp(path.data() + start, (last ? path.size() : slash) - start);
            // Joined as a path component: an empty one leaves the path as it is.
            if (!comp.empty()) {
                if (!running.empty()) running.push_back('/');
                running.append(comp);
            }
            TVFFileInTorrentItem* node;
            auto found = index.find(running);
            if (found != index.end()) {
                // A reused node is left as is: a folder keeps the state of the entry that created
                // it, a repeated file path keeps the first entry's size and index.
                node = tree.items[found->second];
            } else {
                std::optional<uint64_t> size;
                std::optional<size_t> sidx;
                if (last) {
                    size = static_cast<uint64_t>(std::max<int64_t>(entrySize, 0));
                    // Only the last component is a file: a negative size reads as 0, and i counts
                    // skipped padding entries too, so it indexes the original entries for
                    // updatePrioEntries.
                    sidx = i;
                }
                auto owned = TVFFileInTorrentItem::itemWithPath(running, size, prio, last, sidx);
                if (parent) {
                    node = parent->addChild(std::move(owned));
                } else {
                    node = owned.get();
                    // A parentless node is owned by the tree; all others by their parent.
                    tree.roots.push_back(std::move(owned));
                }
                index.emplace(running, tree.items.size());
                tree.items.push_back(node);
            }
            parent = node;
            if (last) break;
            start = slash + 1;
        }
    }
    return tree;
}

void updatePrioEntries(const std::vector<TVFFileEntryInStorage::Ptr>& entries,
                       const std::vector<TVFFileInTorrentItem*>& items) {
    for (const TVFFileInTorrentItem* node : items) {
        if (!node || !node->isLeaf()) continue;
        auto sidx = node->sidx();
        // Folders, nodes without index, indexes past the end and null entries are skipped.
        if (!sidx || *sidx >= entries.size() || !entries[*sidx]) continue;
        entries[*sidx]->setPrio(node->prio());
    }
}

std::vector<TVFFileSortDescriptor> withFoldersFirst(
    std::vector<TVFFileSortDescriptor> descriptors) {
    // [Path] becomes [Leaf, Path]; [Leaf, Size] stays; a Leaf further back stays and another is
    // put in front.
    if (descriptors.empty() || descriptors.front().key != TVFFileSortKey::Leaf) {
        descriptors.insert(descriptors.begin(), TVFFileSortDescriptor{TVFFileSortKey::Leaf});
    }
    return descriptors;
}

void sortFileItems(std::vector<TVFFileInTorrentItem*>& items,
                   const std::vector<TVFFileSortDescriptor>& descriptors) {
    std::stable_sort(items.begin(), items.end(), [&](const auto* a, const auto* b) {
        return TVFFileInTorrentItem::compare(*a, *b, descriptors) < 0;
    });
}

}  // namespace tvf
