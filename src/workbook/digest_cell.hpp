#pragma once

// A compute-once slot for a 32-byte digest that lives inside a copyable value (a Sheet,
// the WorkbookModel). Readers on any thread may fill it; the first digest stored stays.
// Copying the owner copies a set digest. Only the owner, holding its value exclusively,
// resets it.

#include <atomic>
#include <cstdint>
#include <thread>

#include "workbook/workbook_settings.hpp"

namespace gridmint::workbook {

class DigestCell {
public:
    DigestCell() noexcept = default;
    DigestCell(const DigestCell& other) noexcept { copy_from(other); }
    DigestCell& operator=(const DigestCell& other) noexcept {
        if (this != &other) {
            state_.store(unset, std::memory_order_relaxed);
            copy_from(other);
        }
        return *this;
    }

    // The digest once set (acquire: a reader that sees it set sees all of its bytes).
    const Digest* get() const noexcept {
        return state_.load(std::memory_order_acquire) == ready ? &bytes_ : nullptr;
    }

    // Stores `digest` unless another digest was stored first; gives the slot's digest.
    const Digest& store(const Digest& digest) const noexcept {
        std::uint8_t expected = unset;
        if (state_.compare_exchange_strong(expected, writing, std::memory_order_acquire)) {
            bytes_ = digest;
            state_.store(ready, std::memory_order_release);
            return bytes_;
        }
        // Another thread is copying 32 bytes in; its value is the same digest.
        while (state_.load(std::memory_order_acquire) != ready) std::this_thread::yield();
        return bytes_;
    }

    void reset() noexcept { state_.store(unset, std::memory_order_relaxed); }

private:
    static constexpr std::uint8_t unset = 0;
    static constexpr std::uint8_t writing = 1;
    static constexpr std::uint8_t ready = 2;

    void copy_from(const DigestCell& other) noexcept {
        if (const Digest* digest = other.get()) {
            bytes_ = *digest;
            state_.store(ready, std::memory_order_release);
        }
    }

    mutable std::atomic<std::uint8_t> state_{unset};
    mutable Digest bytes_{};
};

}  // namespace gridmint::workbook
