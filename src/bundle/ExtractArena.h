#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace galyx {

// Memory for inflated entries: one block, handed out in the order entries are
// taken and given back in any order; a stretch is used again once everything
// handed out before it is back. It uses only as much of the block as the
// entries in flight need (starting small, growing when that is too little),
// so the pages it touches, each a page fault the first time, stay few.
// Its bookkeeping is sized up front, so taking and giving back never
// allocates (a worker thread that never allocates costs the process no heap
// of its own).
class ExtractArena {
public:
    ExtractArena(std::size_t capacity, std::size_t maxPieces)
        : capacity_(capacity), limit_(std::min(capacity, kArenaStart)) {
        if (capacity_ > 0) block_.reset(new std::uint8_t[capacity_]);
        pieces_.reserve(maxPieces);
    }

    // `size` bytes, or nullptr when they do not fit now. Anything up to the
    // capacity fits once everything is back.
    std::uint8_t* Take(std::size_t size) {
        if (front_ == pieces_.size()) {
            pieces_.clear();  // everything is back: start again at the beginning
            front_ = 0;
            limit_ = std::max(limit_, size);
        }
        std::uint8_t* p = TakeBelow(size);
        // Growing helps only while the pieces in use do not wrap around.
        if (!p && limit_ < capacity_ && pieces_.back().offset >= pieces_[front_].offset) {
            const std::size_t head = pieces_.back().offset + pieces_.back().size;
            limit_ = std::min(capacity_, std::max(2 * limit_, head + size));
            p = TakeBelow(size);
        }
        return p;
    }

    // The block and the part of it used so far (for the tests).
    const std::uint8_t* Block() const { return block_.get(); }
    std::size_t Limit() const { return limit_; }

    void Give(const std::uint8_t* p) {
        const std::size_t at = static_cast<std::size_t>(p - block_.get());
        for (std::size_t k = front_; k < pieces_.size(); ++k)
            if (pieces_[k].offset == at && !pieces_[k].back) {
                pieces_[k].back = true;
                break;
            }
        while (front_ < pieces_.size() && pieces_[front_].back) ++front_;
    }

private:
    struct Piece {
        std::size_t offset = 0;
        std::size_t size = 0;
        bool back = false;
    };
    // Room for `size` bytes below limit_ after the newest piece, or at the start.
    std::uint8_t* TakeBelow(std::size_t size) {
        std::size_t at = 0;
        if (front_ < pieces_.size()) {
            const Piece& newest = pieces_.back();
            const std::size_t head = newest.offset + newest.size;
            const std::size_t tail = pieces_[front_].offset;
            if (newest.offset >= tail) {  // in use: [tail, head)
                if (head <= limit_ && limit_ - head >= size)
                    at = head;
                else if (tail >= size)
                    at = 0;
                else
                    return nullptr;
            } else {  // in use: [tail, ...) and [0, head)
                if (tail - head < size) return nullptr;
                at = head;
            }
        }
        pieces_.push_back({at, size, false});
        return block_.get() + at;
    }

    static constexpr std::size_t kArenaStart = 256 * 1024;
    std::size_t capacity_;
    std::size_t limit_;  // the part of the block in use so far
    std::unique_ptr<std::uint8_t[]> block_;
    std::vector<Piece> pieces_;  // in the order taken; those before front_ are back
    std::size_t front_ = 0;
};

}  // namespace galyx
