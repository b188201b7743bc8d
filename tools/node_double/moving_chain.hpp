#pragma once

// A chain that moves while it is walked, as a real one does: as the pages of getProgramAccountsV2
// are asked, its slot advances, and it writes new states of accounts on pages a walk has already
// passed and creates accounts there. A walk that reads each page once misses all of it; a copy
// that asks again for what was written since its first page (changedSinceSlot) finds it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "node_double/mint_generator.hpp"

namespace ds::tools {

/// How the chain moves.
struct ChainMotion {
  /// How many page requests, from the second on, move the chain; 0: it stands still.
  std::uint32_t moving_pages = 0;
  /// At each of them: accounts given a new state, among the places before the page asked for.
  std::uint32_t writes_per_page = 0;
  /// ... and accounts created there, in places that held none.
  std::uint32_t creates_per_page = 0;
  /// Share (0..1) of the sequence's places that hold no account until the chain creates one there.
  double unborn_share = 0.0;
  /// Slots the chain advances by at every page request after the first, moving or not.
  std::uint64_t slots_per_page = 1;

  [[nodiscard]] bool moves() const noexcept { return moving_pages > 0; }
};

/// A place of the sequence the chain changed at `slot`: a new state of its account written, or an
/// account created where there was none.
struct ChainChange {
  std::uint64_t index = 0;
  std::uint64_t slot = 0;
  bool created = false;
  friend bool operator==(const ChainChange&, const ChainChange&) = default;
};

/// How a place stands: the state of its account and the slot it was last written at.
struct PlaceState {
  AccountState state = AccountState::First;
  std::uint64_t write_slot = 0;
};

/// The chain at one moment. Immutable, so a page being sent keeps the moment it was asked at.
class ChainState {
 public:
  /// The chain of `accounts` with `changes` made to it (sorted by index, one per place).
  ChainState(const GeneratorConfig& accounts, double unborn_share, std::vector<ChainChange> changes);

  /// How place `index` stands; nothing when it holds no account.
  [[nodiscard]] std::optional<PlaceState> at(std::uint64_t index) const noexcept;
  /// Whether place `index` held no account when the chain started.
  [[nodiscard]] bool unborn(std::uint64_t index) const noexcept;
  /// The changes, by index.
  [[nodiscard]] const std::vector<ChainChange>& changes() const noexcept { return changes_; }
  [[nodiscard]] const GeneratorConfig& accounts() const noexcept { return accounts_; }

 private:
  GeneratorConfig accounts_;
  double unborn_share_;
  std::vector<ChainChange> changes_;
};

/// Whether place `index` of `accounts` holds no account until the chain creates one there.
[[nodiscard]] bool unborn_place(const GeneratorConfig& accounts, double unborn_share, std::uint64_t index) noexcept;

/// A page request as the chain served it.
struct ServedPage {
  /// The slot the page was served at (its context slot).
  std::uint64_t slot = 0;
  /// The place it began at (0: the first page of a walk).
  std::uint64_t begin = 0;
  /// Its changedSinceSlot (0: none).
  std::uint64_t changed_since_slot = 0;
};

/// The chain and its motion. Not thread-safe: the double serves its pages under its lock.
class MovingChain {
 public:
  MovingChain(const GeneratorConfig& accounts, ChainMotion motion, std::uint64_t first_slot);

  struct Served {
    std::uint64_t slot;
    std::shared_ptr<const ChainState> state;
  };
  /// A page request that begins at place `begin`. The first one finds the chain as it started, at
  /// the first slot, and so does every later first page of a walk (at place 0 without
  /// changedSinceSlot), which starts the chain and its record again: every run meets the same
  /// motion. Each later one advances the slot, and while `moving_pages` last, writes new states of
  /// `writes_per_page` accounts before `begin` (each at most once, among those that were there from
  /// the start) and creates up to `creates_per_page` accounts in the unborn places nearest before
  /// it, all at the new slot. Returns the slot and the chain to serve the page from.
  Served serve_page(std::uint64_t begin, std::uint64_t changed_since_slot);

  [[nodiscard]] std::shared_ptr<const ChainState> state() const { return state_; }
  [[nodiscard]] const std::vector<ServedPage>& pages() const noexcept { return pages_; }
  [[nodiscard]] std::uint64_t slot() const noexcept { return slot_; }

 private:
  void move(std::uint64_t begin);

  GeneratorConfig accounts_;
  ChainMotion motion_;
  std::uint64_t slot_;
  std::map<std::uint64_t, ChainChange> changes_;
  std::shared_ptr<const ChainState> state_;
  std::vector<ServedPage> pages_;
};

/// Which accounts a copy of a moving chain must hold.
enum class ChainView : std::uint8_t {
  /// The chain as it started, every account in its first state: what a walk leaves that reads
  /// each page once, since the chain changes only what such a walk has passed.
  AsItStarted,
  /// The chain as it stands, every account in its latest state: what a copy true to one slot
  /// leaves once the chain has stopped moving.
  AsItStands,
};

/// Calls `each` with every account of `state` as `view` sees it, in place order, ledger record
/// included (keep the sequence small: every account is built).
void for_each_account(const ChainState& state, ChainView view,
                      const std::function<void(const GeneratedAccount&)>& each);

}  // namespace ds::tools
