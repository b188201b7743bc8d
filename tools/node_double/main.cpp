// node_double: serves generated token accounts over JSON-RPC on 127.0.0.1 until SIGINT or SIGTERM.
#include <fmt/format.h>
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "node_double/account_pages.hpp"
#include "node_double/expected_rows.hpp"
#include "node_double/node_double.hpp"

namespace {

// Values the command line fills in. Members of node are bound to options directly; the text
// members and optionals here need parsing or a default that is known only after the whole command
// line has been read.
struct Options {
  ds::tools::NodeDoubleConfig node;
  std::string encoding = "base64";
  std::string form = "context";
  unsigned too_many = 0;
  std::optional<std::string> retry_after;
  std::optional<unsigned> status;
  std::string body_file;
  std::string reply_file;
  unsigned delay_ms = 0;
  // Optional, because 0 is a meaningful value: it sends no body bytes at all, while an absent
  // value leaves the reply whole.
  std::optional<std::size_t> cut_after;
  std::string write_body;
  std::string write_expected;
  std::string paged = "served";
  std::string refuse_single_call = "none";
  std::string refuse_pages = "none";
  unsigned resets = 0;
  // Optional, because its default is whatever --slot turns out to be.
  std::optional<std::uint64_t> last_write_slot;
  // Two of its fields are options of their own; repeat_every_pages is copied from the node after
  // parsing.
  ds::tools::FetchPlan expected_fetch;
  std::size_t cache_mib = 64;
  bool print_data_bytes = false;
  bool no_listen = false;
};

// Returns the exit status so that callers can write return fail_with(error). Status 1 stands for a
// failure at run time, while the check of the shares below exits with 2.
int fail_with(const ds::Error& error) {
  std::cerr << "node_double: " << error.report();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app(
      "Local JSON-RPC node double: answers getProgramAccounts with generated token accounts, and "
      "getProgramAccountsV2 with pages of them.",
      "node_double");
  // An alias, not a copy: the options below store straight into o.node. capture_default_str
  // records the member's value at the time of the call, so defaults must be in place before an
  // option is added.
  auto& node = o.node;
  app.add_option("--host", node.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", node.port, "Port to listen on; 0 picks a free one")->capture_default_str();
  app.add_option("--accounts", node.accounts.accounts, "Number of accounts in the reply")->capture_default_str();
  // The range check sees one option at a time; the sum of the two shares is checked after parsing.
  app.add_option("--non-mint-share", node.accounts.non_mint_share, "Share of 165-byte token accounts (0..1)")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--malformed-share", node.accounts.malformed_share, "Share of broken mints (0..1)")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--seed", node.accounts.seed, "Seed of the generated accounts")->capture_default_str();
  app.add_option("--data-size", node.accounts.data_size, "Target data length of a mint account, bytes")
      ->capture_default_str();
  app.add_option("--encoding", o.encoding, "Account data encoding")
      ->check(CLI::IsMember({"base64", "base58", "base64+zstd"}))
      ->capture_default_str();
  app.add_option("--form", o.form, "Result form: {context,value} object or bare array")
      ->check(CLI::IsMember({"context", "bare"}))
      ->capture_default_str();
  app.add_option("--slot", node.slot, "Slot reported in the context form")->capture_default_str();
  app.add_option("--last-write-slot", o.last_write_slot,
                 "Newest slot an account was written at (default: --slot); changedSinceSlot selects by it");
  app.add_option("--write-slot-span", node.accounts.write_slot_span,
                 "Number of slots, up to --last-write-slot, over which the accounts' write slots are spread")
      ->capture_default_str();
  app.add_option("--paged", o.paged,
                 "How getProgramAccountsV2 is answered: in pages, or refused as by a node without it (a "
                 "JSON-RPC -32601 error, or HTTP 400 / 501 saying the method is not supported)")
      ->check(CLI::IsMember({"served", "method-not-found", "http-400", "http-501"}))
      ->capture_default_str();
  app.add_option("--repeat-every-pages", node.repeat_every_pages,
                 "Every N pages, a page (of at least 2 accounts) opens with a later state of the last account of "
                 "the page before it; 0 never")
      ->capture_default_str();
  app.add_option("--cursor-cycle", node.cursor_cycle,
                 "After the first page, empty pages whose cursors go round this many cursors, for ever; 0 never")
      ->capture_default_str();
  app.add_flag("--endless-empty-pages", node.endless_empty_pages,
               "After the first page, empty pages with a new cursor each, for ever")
      ->excludes("--cursor-cycle");
  // One set serves both refusal options, and each name in it must be known to parse_node_refusal,
  // whose result is dereferenced unchecked below.
  const auto refusals = CLI::IsMember(
      {"none", "too-many-accounts", "excluded-from-indexes", "http-413", "http-403", "filter-rule", "deprioritized"});
  app.add_option("--refuse-single-call", o.refuse_single_call,
                 "Refuse getProgramAccounts as a provider does: too many accounts (-32600, in its words), the "
                 "program left out of the secondary indexes (-32010), HTTP 413, HTTP 403 or -32602 to a query "
                 "with filters, or \"Request deprioritized\"")
      ->check(refusals)
      ->capture_default_str();
  app.add_option("--refuse-pages", o.refuse_pages, "Refuse getProgramAccountsV2 in the same ways")
      ->check(refusals)
      ->capture_default_str();
  app.add_option("--move-pages", node.motion.moving_pages,
                 "The chain moves at this many page requests from the second on: it writes new states of "
                 "accounts on pages already passed and creates accounts there; 0 never")
      ->capture_default_str();
  app.add_option("--move-writes", node.motion.writes_per_page, "Accounts written at each of them")
      ->capture_default_str();
  app.add_option("--move-creates", node.motion.creates_per_page, "Accounts created at each of them")
      ->capture_default_str();
  app.add_option("--unborn-share", node.motion.unborn_share,
                 "Share of places that hold no account until the chain creates one there (0..1)")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--move-slots", node.motion.slots_per_page, "Slots the chain advances by at each page request")
      ->capture_default_str();
  app.add_flag("--gzip", node.gzip, "gzip replies to requests that accept it (compressed as they are sent)");
  app.add_flag("--chunked", node.chunked,
               "Send every reply in chunked transfer encoding, also when its length is known");
  // The upper bound of 2^20 MiB keeps the later shift to bytes within 2^40.
  app.add_option("--cache-mib", o.cache_mib,
                 "MiB of the generated account array kept between requests; the rest is generated again as it "
                 "is sent (filtered replies share as much again)")
      ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 20))
      ->capture_default_str();
  // The pointer is kept so that --retry-after can demand this option; status and write_expected
  // are kept for the same purpose.
  auto* too_many = app.add_option("--too-many", o.too_many, "Answer the first K requests with 429");
  app.add_option("--retry-after", o.retry_after, "Value of the retry-after header of those 429 answers")
      ->needs(too_many);
  app.add_option("--reset", o.resets,
                 "Reset the connection of the first K requests without an answer (before any --too-many answer)");
  auto* status = app.add_option("--status", o.status, "Answer with this HTTP status (and --body-file)");
  app.add_option("--body-file", o.body_file, "Body sent with --status, verbatim")
      ->check(CLI::ExistingFile)
      ->needs(status);
  // Excluding --status means that at most one of the two branches that replace node.reply can
  // apply.
  app.add_option("--reply-file", o.reply_file, "Answer 200 with this file's contents, verbatim")
      ->check(CLI::ExistingFile)
      ->excludes(status);
  app.add_option("--delay-ms", o.delay_ms, "Wait this long before every answer");
  app.add_option("--cut-after", o.cut_after,
                 "Send only this many body bytes of the answer (the length or chunk announced stays whole), then "
                 "close");
  app.add_option("--write-body", o.write_body, "Write the generated reply (id 0) to this file");
  auto* write_expected =
      app.add_option("--write-expected", o.write_expected,
                     "Write the rows a backfill must leave, one per mint with metadata, to this file in binary COPY "
                     "form (program_derived_address, version, bytes, deserialized_data)");
  // The range starts at 0, not at kMinPageLimit, because 0 selects the plan without pages, in
  // which no account is repeated.
  app.add_option("--expected-page-size", o.expected_fetch.page_size,
                 "The rows of --write-expected are those of a backfill that fetches pages of this many accounts "
                 "(a repeated account's later state stays); 0 for the one getProgramAccounts call")
      ->check(CLI::Range(0U, ds::tools::kMaxPageLimit))
      ->needs(write_expected);
  app.add_option("--expected-changed-since", o.expected_fetch.changed_since_slot,
                 "The rows of --write-expected are those of a backfill of the accounts written at or after this "
                 "slot (changedSinceSlot)")
      ->needs(write_expected);
  app.add_flag("--print-data-bytes", o.print_data_bytes,
               "Print \"account data bytes: N\", the total of the generated account data");
  app.add_flag("--no-listen", o.no_listen, "Exit after --write-body / --print-data-bytes instead of serving");
  // On a parse error or --help this macro prints the message and returns from main with CLI11's
  // exit code, so the code below sees only a valid command line.
  CLI11_PARSE(app, argc, argv);

  // account_kind cuts the range from 0 to 1 into malformed, then non-mint, then mint. Shares of
  // 0.7 and 0.6 would each pass their own check, yet the non-mint part could not get its full
  // width.
  if (node.accounts.non_mint_share + node.accounts.malformed_share > 1.0) {
    std::cerr << "node_double: --non-mint-share and --malformed-share add up to more than 1\n";
    return 2;
  }
  // These results are dereferenced without a test because the IsMember sets above admit only
  // listed names. A name added to a set must be added to its parser as well.
  node.encoding = *ds::tools::parse_account_encoding(o.encoding);
  node.form = *ds::tools::parse_reply_form(o.form);
  node.paged = *ds::tools::parse_paged_method(o.paged);
  node.refuse_single_call = *ds::tools::parse_node_refusal(o.refuse_single_call);
  node.refuse_pages = *ds::tools::parse_node_refusal(o.refuse_pages);
  // This must come before node.accounts is handed to the expected rows writer and the body
  // builder, since the write slots of the accounts are derived from it.
  node.accounts.last_write_slot = o.last_write_slot.value_or(node.slot);
  // The expected rows must assume the same repeats as the pages that are served, so the value is
  // taken from the node and has no option of its own.
  o.expected_fetch.repeat_every_pages = node.repeat_every_pages;

  const std::chrono::milliseconds delay(o.delay_ms);
  // Picks the reply: a file's contents, a fixed status with an optional body, or, with neither
  // option, the reply the configuration already holds. The delay and the cut below are then
  // applied to whichever was chosen.
  if (!o.reply_file.empty()) {
    auto reply = ds::tools::Reply::from_file(o.reply_file);
    if (!reply) return fail_with(reply.error());
    node.reply = std::move(*reply);
  } else if (o.status) {
    std::string body;
    // Without --body-file the status goes out with an empty body.
    if (!o.body_file.empty()) {
      auto content = ds::tools::read_file(o.body_file);
      if (!content) return fail_with(content.error());
      body = std::move(*content);
    }
    node.reply = ds::tools::Reply::fixed(*o.status, std::move(body));
  }
  node.reply = node.reply.delayed(delay);
  if (o.cut_after) node.reply = node.reply.cut_off_after(*o.cut_after);
  // The order of these two loops is the order of the script: --reset 2 with --too-many 3 queues
  // two resets followed by three 429 answers. Each entry carries the delay itself, since the one
  // given to node.reply does not reach the script.
  for (unsigned i = 0; i < o.resets; ++i) node.script.push_back(ds::tools::Reply::reset().delayed(delay));
  for (unsigned i = 0; i < o.too_many; ++i) {
    node.script.push_back(ds::tools::Reply::too_many_requests(o.retry_after).delayed(delay));
  }

  // One pass over every account before serving: it counts them, measures the reply, fills the
  // cache and writes the expected rows.
  ds::tools::BodyOptions body_options;
  // A shift by 20 turns MiB into bytes, so the default of 64 becomes 67108864.
  body_options.cache_bytes = o.cache_mib << 20;
  std::optional<ds::tools::ExpectedRowsWriter> expected;
  if (!o.write_expected.empty()) {
    // The writer gets the same accounts configuration as the body built below; a different seed or
    // count would describe other accounts than those served.
    auto writer = ds::tools::ExpectedRowsWriter::create(o.write_expected, node.accounts, o.expected_fetch);
    if (!writer) return fail_with(writer.error());
    expected.emplace(std::move(*writer));
    // Captures the optional by reference, so it has to stay in place and outlive the body options;
    // being a local of main, it does. The result of add is passed back, so a write error can be
    // reported to the builder.
    body_options.observer = [&expected](const ds::tools::GeneratedAccount& account) { return expected->add(account); };
  }
  // Copied before body_options is moved into build.
  node.cache_bytes = body_options.cache_bytes;
  if (node.motion.moves() || node.motion.unborn_share > 0) {
    // The single call shows the chain as it started.
    body_options.chain = std::make_shared<const ds::tools::ChainState>(node.accounts, node.motion.unborn_share,
                                                                       std::vector<ds::tools::ChainChange>{});
  }
  auto built = ds::tools::ProgramAccountsBody::build(node.accounts, node.encoding, node.form, node.slot,
                                                     std::move(body_options));
  if (!built) return fail_with(built.error());
  if (expected) {
    // Closing has to wait until build has passed every account to the observer. It also comes
    // before the success message, because it writes the trailer and may be the first to report a
    // write error.
    if (auto closed = expected->close(); !closed) return fail_with(closed.error());
  }
  // The body measured here is handed to the node, so the pass over the accounts is not wasted when
  // serving starts.
  node.prebuilt = std::make_shared<const ds::tools::ProgramAccountsBody>(std::move(*built));
  // A copy, because node is moved into the server below and these numbers are printed again after
  // that.
  const ds::tools::GenerationStats stats = *node.prebuilt->stats();
  std::cerr << fmt::format(
      "node_double: {} accounts ({} mints, {} non-mint, {} malformed), {} bytes of account data, reply of {} bytes\n",
      stats.accounts, stats.mints, stats.non_mints, stats.malformed, stats.data_bytes, *node.prebuilt->size("0"));
  if (expected) {
    std::cerr << fmt::format("node_double: {} expected rows written to {}\n", expected->rows(), o.write_expected);
  }
  if (!o.write_body.empty()) {
    // Runs after the pass above and before the server starts, so the file is finished by the time
    // the listening line appears.
    if (auto written = node.prebuilt->write_to_file(o.write_body); !written) return fail_with(written.error());
  }
  // Leaves before the signal mask is changed, so a run that only writes files keeps the usual
  // handling of SIGINT and SIGTERM.
  if (o.no_listen) {
    if (o.print_data_bytes) std::cout << "account data bytes: " << stats.data_bytes << std::endl;
    return 0;
  }

  // Block the stop signals before the server thread starts, so it inherits the mask and the main
  // thread alone receives them in sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Copied out first, because node is moved from on the next line and the host is still needed for
  // the message.
  const std::string host = node.host;
  auto server = ds::tools::NodeDouble::start(std::move(node));
  if (!server) return fail_with(server.error());
  // Printed only once the server has started, since with --port 0 the real port is not known
  // earlier. The line goes to standard output and endl flushes it, so a program reading through a
  // pipe gets it at once; diagnostics go to standard error.
  std::cout << "listening on " << host << ":" << (*server)->port() << std::endl;
  if (o.print_data_bytes) std::cout << "account data bytes: " << stats.data_bytes << std::endl;

  int received = 0;
  // A stop signal that came after the mask was set stays pending and ends this wait immediately,
  // so one sent during startup is not lost.
  sigwait(&stop_signals, &received);
  (*server)->stop();
  const auto traffic = (*server)->traffic();
  std::cerr << fmt::format("node_double: {} requests read, {} answered to their end\n", traffic.requests,
                           traffic.replies);
  return 0;
}
