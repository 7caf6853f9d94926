// The life of the new file that takes a page's place, the same on every
// platform: made under a fresh hidden name, written in pieces, put in the
// page's place only if the page is still the file that was read, and
// removed on any failure or when dropped. The platform lends the mechanism
// (make a name exclusively, write, look at the page, rename, unlink); the
// order, the attempts and what is said when something fails are here.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "change_rules.h"
#include "page_piece.h"
#include "temp_name.h"

namespace pagefix {

// How many fresh names are tried where each one is taken already.
constexpr int new_file_name_attempts = 100;

// One piece of the content: up to three consecutive slices (of the parts)
// that together hold no more than the bound, none of them empty.
struct NewFilePiece {
    std::array<std::string_view, 3> slices;
    int count = 0;
};

// The next piece of `parts` from the start of the first part that is not
// empty; `count` is 0 once nothing is left.
inline NewFilePiece next_piece(const std::array<std::string_view, 3>& parts,
                               std::size_t bound = page_piece_bytes) {
    NewFilePiece piece;
    std::size_t room = bound;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        if (room == 0) break;
        part = part.substr(0, room);
        piece.slices[static_cast<std::size_t>(piece.count++)] = part;
        room -= part.size();
    }
    return piece;
}

// Drops what was written from the front of `parts`.
inline void drop_written(std::array<std::string_view, 3>& parts, std::size_t written) {
    for (std::string_view& part : parts) {
        std::size_t step = written < part.size() ? written : part.size();
        part.remove_prefix(step);
        written -= step;
    }
}

// A Mechanism offers:
//   using Error = ...;                 // 0 where a call worked
//   using Page = ...;                  // what names the page to replace
//   Error make(const std::string& name);           // exclusively; the name's own error where it exists
//   bool name_taken(Error) const;                  // another file has that name: try the next
//   std::optional<std::string> stopping();         // a reason to give the page up, asked between pieces
//   Error write(const NewFilePiece&, std::size_t& written);
//   template <class Unchanged> std::optional<std::string> replace(const std::string& name, Page&, Unchanged);
//       asks `unchanged(std::optional<FileState>)` with the page as it is now (nothing where it cannot be
//       asked) and renames only where it says yes; the reason where the rename fails
//   Error remove(const std::string& name);         // the file made, whatever holds it
//   std::string reason(Error) const;               // the system's words for an error
template <class Mechanism>
class NewFile {
public:
    using Error = typename Mechanism::Error;
    using Page = typename Mechanism::Page;

    NewFile() = default;
    NewFile(NewFile&& other) noexcept
        : mechanism_(std::move(other.mechanism_)), name_(std::move(other.name_)), where_(std::move(other.where_)),
          made_(std::exchange(other.made_, false)), placed_(std::exchange(other.placed_, false)) {}
    NewFile& operator=(NewFile&& other) noexcept {
        if (this != &other) {
            discard();
            mechanism_ = std::move(other.mechanism_);
            name_ = std::move(other.name_);
            where_ = std::move(other.where_);
            made_ = std::exchange(other.made_, false);
            placed_ = std::exchange(other.placed_, false);
        }
        return *this;
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() { discard(); }

    Mechanism& mechanism() { return mechanism_; }
    const Mechanism& mechanism() const { return mechanism_; }
    // The file's hidden name, once made.
    const std::string& name() const { return name_; }
    // Whether it exists under that name: made, and not yet the page nor removed.
    bool pending() const { return made_ && !placed_; }

    // Makes the file under the first of `names` that nobody holds. `where`
    // is " in FOLDER" for a folder other than the current one; `lock`, where
    // the run's lock on it is, which its name tells.
    std::optional<std::string> create(TempNames& names, std::string where, LockPlace lock = LockPlace::folder) {
        where_ = std::move(where);
        Error error{};
        for (int attempt = 0; attempt < new_file_name_attempts; ++attempt) {
            std::string name = names.next(".tmp", lock);
            error = mechanism_.make(name);
            if (error == Error{}) {
                name_ = std::move(name);
                made_ = true;
                placed_ = false;
                return std::nullopt;
            }
            if (!mechanism_.name_taken(error)) break;
        }
        return "cannot create a temporary file" + where_ + ": " + mechanism_.reason(error);
    }

    // Writes the parts one after another, a piece at a time.
    std::optional<std::string> write_all(std::array<std::string_view, 3> parts) {
        for (NewFilePiece piece = next_piece(parts); piece.count > 0; piece = next_piece(parts)) {
            if (std::optional<std::string> stop = mechanism_.stopping()) return stop;
            std::size_t written = 0;
            if (Error error = mechanism_.write(piece, written); error != Error{}) {
                return "cannot write: " + mechanism_.reason(error);
            }
            drop_written(parts, written);
        }
        return std::nullopt;
    }

    // Puts the file in the page's place, if the page is still the file that
    // was read (`read_state`): a change by someone else is never overwritten.
    std::optional<std::string> replace(Page& page, const FileState& read_state) {
        bool changed = false;
        auto unchanged = [&](const std::optional<FileState>& now) {
            changed = !now || !same_state(*now, read_state);
            return !changed;
        };
        std::optional<std::string> failure = mechanism_.replace(name_, page, unchanged);
        if (changed) return std::string("changed while being rewritten; left as it is");
        if (failure) return failure;
        placed_ = true;
        return std::nullopt;
    }

    // Removes the file, unless it has taken its page's place; says why it
    // could not.
    std::optional<std::string> discard() {
        if (!pending()) return std::nullopt;
        made_ = false;
        Error error = mechanism_.remove(name_);
        if (error == Error{}) return std::nullopt;
        return "the temporary file " + name_ + where_ + " could not be removed: " + mechanism_.reason(error);
    }

private:
    Mechanism mechanism_;
    std::string name_;
    std::string where_;
    bool made_ = false;
    bool placed_ = false;
};

}  // namespace pagefix
