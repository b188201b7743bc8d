/*
 * Reads the JSON result of a simulated transaction into typed records and renders those records in
 * debug form. Small readers, one per record, are nested: the top reader calls them for its
 * members, and they call each other for lists and instructions. A failure at any depth is passed
 * up and fails the whole read, except where an instruction is tried against several shapes in
 * turn. Absent and null optional members both become an empty optional. The debug half walks the
 * same structure and needs no input beyond the finished record.
 */
#include "rpc/errors/rpc_simulate_transaction_result.hpp"

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "common/debug_format.hpp"
#include "common/text.hpp"
#include "rpc/json/value_read.hpp"

namespace ds::rpc {
namespace {

using boost::json::value;

// Returns a pointer into v, not a copy, so v must outlive its use. The name goes into the error
// text alone.
Result<const boost::json::object*> as_struct(const value& v, std::string_view name) {
  if (!v.is_object()) return json::invalid_type_of(v, fmt::format("struct {}", name));
  return &v.get_object();
}

// An optional member given as null reads as absent.
const value* optional_member(const boost::json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member && !member->is_null() ? member : nullptr;
}

// All or nothing: the first element that fails ends the read with that element's error, and the
// items read so far are dropped. An empty array gives an empty vector, which stays distinct from
// an absent list.
template <class T, class Read>
Result<std::vector<T>> read_array(const value& v, Read read) {
  if (!v.is_array()) return json::invalid_type_of(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.get_array().size());
  for (const auto& element : v.get_array()) {
    auto item = read(element);
    if (!item) return tl::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Absence is a success holding an empty optional; a member that is present but does not read is an
// error. The map step wraps just a successful number and lets the error through.
Result<std::optional<std::uint64_t>> read_optional_u64(const boost::json::object& object, std::string_view key) {
  const auto* member = optional_member(object, key);
  if (!member) return std::optional<std::uint64_t>();
  return json::read_u64(*member).map([](std::uint64_t n) { return std::optional<std::uint64_t>(n); });
}

// Declares var as the Result of expr and leaves the function on failure, so the caller must itself
// return a Result. It expands to several statements: it needs a braced block, and a name can be
// used once per scope. Afterwards *var is the value, and **var is what a pointer value points to.
#define DS_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return tl::unexpected(std::move(var.error()))

// The required "programIdIndex" sets this shape apart from the other two, which do not ask for it.
// An object without it fails here, and read_ui_instruction then goes on to the next shape.
Result<UiCompiledInstruction> read_compiled(const value& v) {
  DS_TRY(object, as_struct(v, "UiCompiledInstruction"));
  DS_TRY(index_member, json::required_member(**object, "programIdIndex"));
  DS_TRY(index, json::read_u64(**index_member));
  DS_TRY(accounts_member, json::required_member(**object, "accounts"));
  DS_TRY(accounts, read_array<std::uint8_t>(**accounts_member, json::read_u8));
  DS_TRY(data_member, json::required_member(**object, "data"));
  DS_TRY(data, json::read_string(**data_member));
  DS_TRY(stack_height, read_optional_u64(**object, "stackHeight"));
  return UiCompiledInstruction{*index, std::move(*accounts), std::move(*data), *stack_height};
}

// Needs "program" and "parsed", which the partially decoded shape does not ask for. The "parsed"
// member is copied as raw JSON, because its layout is not checked here; the copy lets the record
// outlive the reply.
Result<ParsedInstruction> read_parsed(const value& v) {
  DS_TRY(object, as_struct(v, "ParsedInstruction"));
  DS_TRY(program_member, json::required_member(**object, "program"));
  DS_TRY(program, json::read_string(**program_member));
  DS_TRY(program_id_member, json::required_member(**object, "programId"));
  DS_TRY(program_id, json::read_string(**program_id_member));
  DS_TRY(parsed, json::required_member(**object, "parsed"));
  DS_TRY(stack_height, read_optional_u64(**object, "stackHeight"));
  return ParsedInstruction{std::move(*program), std::move(*program_id), **parsed, *stack_height};
}

// Accounts are strings in this shape, whereas the compiled shape holds them as u8 numbers.
Result<UiPartiallyDecodedInstruction> read_partially_decoded(const value& v) {
  DS_TRY(object, as_struct(v, "UiPartiallyDecodedInstruction"));
  DS_TRY(program_id_member, json::required_member(**object, "programId"));
  DS_TRY(program_id, json::read_string(**program_id_member));
  DS_TRY(accounts_member, json::required_member(**object, "accounts"));
  DS_TRY(accounts, read_array<std::string>(**accounts_member, json::read_string));
  DS_TRY(data_member, json::required_member(**object, "data"));
  DS_TRY(data, json::read_string(**data_member));
  DS_TRY(stack_height, read_optional_u64(**object, "stackHeight"));
  return UiPartiallyDecodedInstruction{std::move(*program_id), std::move(*accounts), std::move(*data), *stack_height};
}

// The first shape that reads wins, so an object that satisfies both becomes a ParsedInstruction.
// The errors of the two attempts are dropped for one general message, which means a bad member
// inside an instruction is not named.
Result<UiParsedInstruction> read_ui_parsed_instruction(const value& v) {
  if (auto parsed = read_parsed(v)) return UiParsedInstruction{std::move(*parsed)};
  if (auto partial = read_partially_decoded(v)) return UiParsedInstruction{std::move(*partial)};
  return fail("data did not match any variant of untagged enum UiParsedInstruction");
}

// One instruction that fits no shape fails this group, and through it the whole simulation result.
Result<UiInnerInstructions> read_inner_instructions(const value& v) {
  DS_TRY(object, as_struct(v, "UiInnerInstructions"));
  DS_TRY(index_member, json::required_member(**object, "index"));
  DS_TRY(index, json::read_u64(**index_member));
  DS_TRY(list_member, json::required_member(**object, "instructions"));
  DS_TRY(list, read_array<UiInstruction>(**list_member, read_ui_instruction));
  return UiInnerInstructions{*index, std::move(*list)};
}

// The "data" member is a pair of text and encoding name: ["AQI=", "base64"] reads, while a third
// element gives "invalid length 3, expected a tuple of size 2". The text is stored still encoded.
Result<UiTransactionReturnData> read_return_data(const value& v) {
  DS_TRY(object, as_struct(v, "UiTransactionReturnData"));
  DS_TRY(program_id_member, json::required_member(**object, "programId"));
  DS_TRY(program_id, json::read_string(**program_id_member));
  DS_TRY(data_member, json::required_member(**object, "data"));
  const value& pair = **data_member;
  if (!pair.is_array()) return json::invalid_type_of(pair, "a tuple of size 2");
  // The length must be checked before the elements are taken by index below.
  if (pair.get_array().size() != 2) {
    return fail(fmt::format("invalid length {}, expected a tuple of size 2", pair.get_array().size()));
  }
  DS_TRY(text, json::read_string(pair.get_array()[0]));
  DS_TRY(encoding, json::read_string(pair.get_array()[1]));
  // The encoding name comes from the node, so it passes through printable() before it enters the
  // message. The comparison is exact: "Base64" is refused.
  if (*encoding != "base64") return fail(fmt::format("unknown variant `{}`, expected `base64`", printable(*encoding)));
  return UiTransactionReturnData{std::move(*program_id), std::move(*text), UiReturnDataEncoding::Base64};
}

Result<RpcBlockhash> read_blockhash(const value& v) {
  DS_TRY(object, as_struct(v, "RpcBlockhash"));
  DS_TRY(hash_member, json::required_member(**object, "blockhash"));
  DS_TRY(hash, json::read_string(**hash_member));
  DS_TRY(height_member, json::required_member(**object, "lastValidBlockHeight"));
  DS_TRY(height, json::read_u64(**height_member));
  return RpcBlockhash{std::move(*hash), *height};
}

// A null element keeps its place as an empty entry, so [null, {...}] gives two entries and
// positions still line up with the node's list.
Result<std::optional<UiAccount>> read_optional_account(const value& v) {
  if (v.is_null()) return std::optional<UiAccount>();
  return read_ui_account(v).map([](UiAccount a) { return std::optional<UiAccount>(std::move(a)); });
}

// Puts the separator before each element but the first: none gives [], two give [a, b]. The
// callback supplies any quoting.
template <class T, class Show>
std::string debug_list(const std::vector<T>& list, Show show) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += show(list[i]);
  }
  return out + "]";
}

std::string debug_u64(const std::optional<std::uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Follows the two nested variants, so a parsed instruction shows as Parsed(Parsed(...)) or
// Parsed(PartiallyDecoded(...)). The last alternative at both levels is fetched with std::get,
// which throws if a new one is added without its own branch.
std::string debug_instruction(const UiInstruction& instruction) {
  if (const auto* c = std::get_if<UiCompiledInstruction>(&instruction.value)) {
    return fmt::format(
        "Compiled(UiCompiledInstruction {{ program_id_index: {}, accounts: {}, data: {}, stack_height: {} }})",
        c->program_id_index, debug_list(c->accounts, [](std::uint8_t a) { return fmt::format("{}", a); }),
        debug_quote(c->data), debug_u64(c->stack_height));
  }
  const auto& parsed = std::get<UiParsedInstruction>(instruction.value);
  if (const auto* p = std::get_if<ParsedInstruction>(&parsed.value)) {
    // The raw JSON is shown as compact JSON text, not as a quoted string.
    return fmt::format(
        "Parsed(Parsed(ParsedInstruction {{ program: {}, program_id: {}, parsed: {}, stack_height: {} }}))",
        debug_quote(p->program), debug_quote(p->program_id), boost::json::serialize(p->parsed),
        debug_u64(p->stack_height));
  }
  const auto& d = std::get<UiPartiallyDecodedInstruction>(parsed.value);
  return fmt::format(
      "Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction {{ program_id: {}, accounts: {}, data: {}, stack_height: "
      "{} }}))",
      debug_quote(d.program_id), debug_list(d.accounts, debug_quote), debug_quote(d.data), debug_u64(d.stack_height));
}

}  // namespace

// Order decides when shapes overlap: an object that reads as compiled is taken as such even if it
// also has "programId". Errors from the attempts are replaced by the general message.
Result<UiInstruction> read_ui_instruction(const value& v) {
  if (auto compiled = read_compiled(v)) return UiInstruction{std::move(*compiled)};
  if (auto parsed = read_ui_parsed_instruction(v)) return UiInstruction{std::move(*parsed)};
  return fail("data did not match any variant of untagged enum UiInstruction");
}

// No member is required, so {} reads as a result with nothing set, and unknown members are
// ignored. A member that is present must read: a single bad log line loses the whole result, and
// rpc_error_from_error_object then reports the error with Empty data.
Result<RpcSimulateTransactionResult> read_simulate_transaction_result(const value& v) {
  DS_TRY(object, as_struct(v, "RpcSimulateTransactionResult"));
  const auto& o = **object;
  RpcSimulateTransactionResult result;
  // Each optional member has its own block, which keeps the names declared by DS_TRY local to it.
  if (const auto* m = optional_member(o, "err")) {
    DS_TRY(err, read_transaction_error(*m));
    result.err = std::move(*err);
  }
  if (const auto* m = optional_member(o, "logs")) {
    DS_TRY(logs, read_array<std::string>(*m, json::read_string));
    result.logs = std::move(*logs);
  }
  if (const auto* m = optional_member(o, "accounts")) {
    DS_TRY(accounts, read_array<std::optional<UiAccount>>(*m, read_optional_account));
    result.accounts = std::move(*accounts);
  }
  // Needs no null test first, since the helper already turns absent and null into an empty
  // optional.
  DS_TRY(units, read_optional_u64(o, "unitsConsumed"));
  result.units_consumed = *units;
  if (const auto* m = optional_member(o, "returnData")) {
    DS_TRY(data, read_return_data(*m));
    result.return_data = std::move(*data);
  }
  if (const auto* m = optional_member(o, "innerInstructions")) {
    DS_TRY(inner, read_array<UiInnerInstructions>(*m, read_inner_instructions));
    result.inner_instructions = std::move(*inner);
  }
  if (const auto* m = optional_member(o, "replacementBlockhash")) {
    DS_TRY(hash, read_blockhash(*m));
    result.replacement_blockhash = std::move(*hash);
  }
  return result;
}

#undef DS_TRY

// Renders each optional part to text first and joins them at the end in a fixed order. An absent
// list shows as None, an empty one as Some([]).
std::string debug_string(const RpcSimulateTransactionResult& r) {
  const auto err = r.err ? "Some(" + debug_string(*r.err) + ")" : std::string("None");
  const auto logs = r.logs ? "Some(" + debug_list(*r.logs, debug_quote) + ")" : std::string("None");
  const auto accounts = r.accounts ? "Some(" +
                                         debug_list(*r.accounts,
                                                    [](const std::optional<UiAccount>& a) {
                                                      // Here None stands for an account the node gave as
                                                      // null, not for a missing list.
                                                      return a ? "Some(" + debug_string(*a) + ")" : std::string("None");
                                                    }) +
                                         ")"
                                   : std::string("None");
  // Base64 is written as fixed text because it is the one encoding read_return_data accepts; a
  // further encoding would need a change here too.
  const auto return_data = r.return_data
                               ? fmt::format("Some(UiTransactionReturnData {{ program_id: {}, data: ({}, Base64) }})",
                                             debug_quote(r.return_data->program_id), debug_quote(r.return_data->data))
                               : std::string("None");
  const auto inner = r.inner_instructions
                         ? "Some(" +
                               debug_list(*r.inner_instructions,
                                          [](const UiInnerInstructions& i) {
                                            return fmt::format("UiInnerInstructions {{ index: {}, instructions: {} }}",
                                                               i.index, debug_list(i.instructions, debug_instruction));
                                          }) +
                               ")"
                         : std::string("None");
  const auto hash = r.replacement_blockhash
                        ? fmt::format("Some(RpcBlockhash {{ blockhash: {}, last_valid_block_height: {} }})",
                                      debug_quote(r.replacement_blockhash->blockhash),
                                      r.replacement_blockhash->last_valid_block_height)
                        : std::string("None");
  return fmt::format(
      "RpcSimulateTransactionResult {{ err: {}, logs: {}, accounts: {}, units_consumed: {}, return_data: {}, "
      "inner_instructions: {}, replacement_blockhash: {} }}",
      err, logs, accounts, debug_u64(r.units_consumed), return_data, inner, hash);
}

}  // namespace ds::rpc
