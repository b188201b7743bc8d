/*
 * Derives where accounts stand in a generated sequence and changes that as pages are asked for.
 * Motion is kept as a map of changed places, from which each moving request that adds something
 * builds a fresh immutable ChainState, so a holder of an older one keeps its moment. Account bytes
 * are not stored here: for_each_account builds them again from index and state.
 */
#include "node_double/moving_chain.hpp"

#include <algorithm>

namespace ds::tools {
namespace {

// Mixed into the seed so that the draws of unborn places and of written places run as separate
// streams.
constexpr std::uint64_t kUnbornKey = 0x756e626f'726e706cULL;
constexpr std::uint64_t kWriteKey = 0x77726974'65706c63ULL;
// Tries at a place to write before a write of an event is given up (all near places taken).
constexpr int kWriteTries = 64;

}  // namespace

bool unborn_place(const GeneratorConfig& accounts, double unborn_share, std::uint64_t index) noexcept {
  if (unborn_share <= 0.0) return false;
  // The top 53 bits of the hash become a fraction in [0, 1): with a share of 0.25, values of h >>
  // 11 below 2^51 are unborn.
  const std::uint64_t h = mix64(mix64(accounts.seed ^ kUnbornKey) + index);
  return static_cast<double>(h >> 11) * 0x1.0p-53 < unborn_share;
}

ChainState::ChainState(const GeneratorConfig& accounts, double unborn_share, std::vector<ChainChange> changes)
    : accounts_(accounts), unborn_share_(unborn_share), changes_(std::move(changes)) {}

bool ChainState::unborn(std::uint64_t index) const noexcept { return unborn_place(accounts_, unborn_share_, index); }

std::optional<PlaceState> ChainState::at(std::uint64_t index) const noexcept {
  const auto change = std::lower_bound(changes_.begin(), changes_.end(), index,
                                       [](const ChainChange& c, std::uint64_t i) { return c.index < i; });
  if (change != changes_.end() && change->index == index) {
    return PlaceState{change->created ? AccountState::First : AccountState::Later, change->slot};
  }
  // Asked after the changes, since a created account sits in a place that is unborn by its hash.
  if (unborn(index)) return std::nullopt;
  return PlaceState{AccountState::First, account_write_slot(accounts_, index)};
}

MovingChain::MovingChain(const GeneratorConfig& accounts, ChainMotion motion, std::uint64_t first_slot)
    : accounts_(accounts),
      motion_(motion),
      slot_(first_slot),
      state_(std::make_shared<const ChainState>(accounts, motion.unborn_share, std::vector<ChainChange>{})) {}

MovingChain::Served MovingChain::serve_page(std::uint64_t begin, std::uint64_t changed_since_slot) {
  if (begin == 0 && changed_since_slot == 0 && !pages_.empty()) {
    // A new walk from the start: the chain starts again, so that every run meets the same motion.
    slot_ = pages_.front().slot;
    pages_.clear();
    changes_.clear();
    state_ = std::make_shared<const ChainState>(accounts_, motion_.unborn_share, std::vector<ChainChange>{});
  }
  if (!pages_.empty()) {
    // At least one slot, so that a change is told apart from the page before it even when
    // slots_per_page is 0.
    slot_ += std::max<std::uint64_t>(motion_.slots_per_page, 1);
    // The size counts earlier requests: with moving_pages 2, the second and third requests move
    // the chain and the fourth does not.
    if (pages_.size() <= motion_.moving_pages) move(begin);
  }
  pages_.push_back({slot_, begin, changed_since_slot});
  return {slot_, state_};
}

void MovingChain::move(std::uint64_t begin) {
  begin = std::min(begin, accounts_.accounts);
  const std::uint64_t event = pages_.size();
  const auto before = changes_.size();
  // Created in the unborn places just behind the page asked for.
  std::uint32_t created = 0;
  // place is one past the index, so the unsigned count stops cleanly: begin 3 tries 2, 1, 0.
  for (std::uint64_t place = begin; place > 0 && created < motion_.creates_per_page; --place) {
    const std::uint64_t index = place - 1;
    if (!unborn_place(accounts_, motion_.unborn_share, index) || changes_.contains(index)) continue;
    changes_.emplace(index, ChainChange{index, slot_, true});
    ++created;
  }
  // Written anywhere before it, each account once.
  for (std::uint32_t write = 0; write < motion_.writes_per_page && begin > 0; ++write) {
    for (int attempt = 0; attempt < kWriteTries; ++attempt) {
      // Attempts stay below 64, under the shifted write number, so no two tries of an event hash
      // the same input.
      const std::uint64_t h = mix64(mix64(mix64(accounts_.seed ^ kWriteKey) + event) + (std::uint64_t{write} << 8) +
                                    static_cast<std::uint64_t>(attempt));
      const std::uint64_t index = h % begin;
      if (unborn_place(accounts_, motion_.unborn_share, index) || changes_.contains(index)) continue;
      changes_.emplace(index, ChainChange{index, slot_, false});
      break;
    }
  }
  if (changes_.size() == before) return;
  std::vector<ChainChange> changes;
  changes.reserve(changes_.size());
  // The map yields ascending indexes, the order the binary search in ChainState::at needs.
  for (const auto& [index, change] : changes_) changes.push_back(change);
  state_ = std::make_shared<const ChainState>(accounts_, motion_.unborn_share, std::move(changes));
}

void for_each_account(const ChainState& state, ChainView view,
                      const std::function<void(const GeneratedAccount&)>& each) {
  // One object is refilled for every account, so a callback must copy what it wants to keep.
  GeneratedAccount account;
  for (std::uint64_t index = 0; index < state.accounts().accounts; ++index) {
    if (view == ChainView::AsItStarted) {
      if (state.unborn(index)) continue;
      generate_account_into(state.accounts(), index, account);
    } else {
      const auto place = state.at(index);
      if (!place) continue;
      generate_account_into(state.accounts(), index, account, true, place->state);
      account.write_slot = place->write_slot;
    }
    each(account);
  }
}

}  // namespace ds::tools
