/*
 * Turns the command line and its environment variables into a BackfillConfig, or into the text and
 * exit status the command ends with, and keeps passwords and keys out of what is shown.
 * parse_config registers the options, which CLI11 writes into the config, then refuses
 * combinations that no single option can judge and fills in what depends on several options.
 * shown_arguments is the base of the redaction: error messages are scrubbed with it, and
 * hide_secret_arguments writes its result over argv. That overwriting destroys the original
 * values, so parsing has to come first.
 */
#include "backfill/config.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "backfill/exit_status.hpp"
#include "backfill/pipeline/spill_file.hpp"
#include "common/redaction.hpp"
#include "common/text.hpp"
#include "db/connection_settings.hpp"
#include "rpc/http/url_redaction.hpp"

namespace ds::backfill {
namespace {

// Which of the command's options take a value that may hold a secret.
enum class SecretValue { None, NodeUrl, DatabaseUrl };

// Matches the bare option name exactly, so a caller holding "--rpc-url=VALUE" must cut it at the
// '=' first.
SecretValue secret_value_of(std::string_view option) {
  if (option == "--rpc-url") return SecretValue::NodeUrl;
  if (option == "--database-url") return SecretValue::DatabaseUrl;
  return SecretValue::None;
}

std::string shown_database_url(std::string_view value) {
  return db::redact_secrets(value, db::find_url_secrets(value));
}

// A scheme followed by a slash ("pgsql://", "https:/") or by user info.
bool looks_like_url(std::string_view value) {
  // A result of 0 means no scheme was found; testing it first also keeps the index end - 1 from
  // wrapping around.
  const auto end = after_url_scheme(value);
  return end > 0 && (value[end - 1] == '/' || value.find('@') != std::string_view::npos);
}

// A node URL with nothing to hide is shown as written, not as redact_url writes it out.
std::string shown_node_url(std::string_view value) {
  return rpc::url_secrets(value).empty() ? std::string(value) : rpc::redact_url(value);
}

// Picks the redaction by the option the value belongs to. None does not mean harmless: it falls
// through to the cautious path below, which catches a URL given to a misspelt option or standing
// alone.
std::string shown_value(SecretValue kind, std::string_view value) {
  switch (kind) {
    case SecretValue::NodeUrl: return shown_node_url(value);
    case SecretValue::DatabaseUrl: return shown_database_url(value);
    case SecretValue::None: break;
  }
  // Unknown: a password in either database form is hidden, and a URL is shown as a node's is.
  auto shown = shown_database_url(value);
  if (!looks_like_url(value)) return shown;
  // When the database pass has already hidden something, redact_url runs on its result so that
  // both redactions apply. Otherwise the value is treated like a node URL and stays as written if
  // it holds no secret.
  return shown != value ? rpc::redact_url(shown) : shown_node_url(value);
}

// `message` with every argument, and every value joined to an option, as shown_arguments shows
// it; then, in case the parser quoted a part of one, every password found in them.
std::string scrubbed_message(std::string message, std::span<const char* const> args) {
  // Has one entry per argument in the same order, so index i means the same argument in both
  // lists.
  const auto shown = shown_arguments(args);
  std::vector<std::pair<std::string, std::string>> replaced;
  std::vector<std::string> passwords;
  for (std::size_t i = 1; i < args.size() && i < shown.size(); ++i) {
    const std::string_view arg = args[i] != nullptr ? args[i] : "";
    // Unchanged arguments hold nothing to hide, and leaving them out keeps the message's wording
    // intact where it quotes them.
    if (shown[i] == arg) continue;
    replaced.emplace_back(arg, shown[i]);
    // A parser message may quote only the part after the '=', so for "--rpc-url=V" both the whole
    // argument and V alone get a replacement.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      const auto shown_eq = shown[i].find('=');
      if (shown_eq != std::string::npos) replaced.emplace_back(arg.substr(eq + 1), shown[i].substr(shown_eq + 1));
    }
    for (auto& secret : db::find_url_secrets(arg)) passwords.push_back(std::move(secret));
  }
  // Longest first, because one text can be part of another: "--rpc-url=V" has to be replaced
  // before V, or the longer text would no longer be found once V inside it had changed.
  std::stable_sort(replaced.begin(), replaced.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [from, to] : replaced) message = replace_all(message, from, to);
  // Last, so that whole arguments are replaced in their readable form first and only the passwords
  // left in fragments become asterisks.
  return hide_secrets(message, passwords, "********");
}

std::string usage_line(const std::string& program) {
  return fmt::format("Usage: {} --rpc-url <RPC_URL> --database-url <DATABASE_URL> [OPTIONS]", program);
}

// "--name <VALUE>" as the usage line and the messages write an option.
std::string option_form(const CLI::Option& option) {
  // The validators in this file have an empty description because CLI11 appends a non-empty one to
  // the type name, which would then show up here and in the help. Flags have no type name and
  // appear as the bare name.
  const auto name = option.get_name();
  return option.get_type_name().empty() ? name : fmt::format("{} <{}>", name, option.get_type_name());
}

// An option's left column in the help: "  -h, --help" or "      --name <VALUE>".
std::string option_text(const CLI::Option& option) {
  // Both forms put six characters before the long name, so "--help" after "  -h, " lines up with
  // the options that have no short name.
  const auto shorts = option.get_snames();
  return shorts.empty() ? "      " + option_form(option)
                        : fmt::format("  -{}, {}", shorts.front(), option_form(option));
}

// One line per option, from the options themselves: form, description, default, variable name
// (never its value).
std::string help_text(const CLI::App& app, const std::string& program) {
  // Options without a long name are left out, since option_form relies on one.
  auto options = app.get_options([](const CLI::Option* option) { return !option->get_lnames().empty(); });
  // The help option last, as usage texts usually have it.
  std::stable_partition(options.begin(), options.end(),
                        [](const CLI::Option* option) { return option->get_snames().empty(); });
  // The widest left column sets where the descriptions start. It is measured with the same
  // option_text that is printed below, so width + 2 - line.size() is at least 2 and cannot wrap:
  // with a width of 30, a column of 12 characters gets 20 spaces.
  std::size_t width = 0;
  for (const auto* option : options) width = std::max(width, option_text(*option).size());
  std::string text = fmt::format("{}\n\nOptions:\n", usage_line(program));
  for (const auto* option : options) {
    std::string line = option_text(*option);
    line += std::string(width + 2 - line.size(), ' ') + option->get_description();
    // Appears just for options given a default_str; options whose default depends on others
    // explain it in their description instead.
    if (!option->get_default_str().empty()) line += fmt::format(" [default: {}]", option->get_default_str());
    if (!option->get_envname().empty()) line += fmt::format(" [env: {}]", option->get_envname());
    text += line + "\n";
  }
  text +=
      "\nBefore the node is asked, one database connection is opened and the server prepares the row\n"
      "statement; a database that cannot take the rows ends the command there.\n"
      "\nThe URLs may hold passwords and keys: prefer DATA_SERVICE_RPC_URL and DATA_SERVICE_DATABASE_URL,\n"
      "in the environment or in a .env file (chmod 600), to --rpc-url and --database-url. Every local\n"
      "user can read a command line (ps); the command blanks out the passwords and keys in its own once\n"
      "it has read them, but not before.\n\n";
  text += kExitStatusHelp;
  return text;
}

// A whole number of seconds, at least 1 and at most `most`.
CLI::Validator positive_seconds(std::uint64_t most) {
  // CLI11 validators report through the returned string: empty accepts the value, anything else is
  // the error text. As a transform, the function may also rewrite the value before it is
  // converted.
  return CLI::Validator(
      [most](std::string& value) -> std::string {
        // Zero fails this test together with text that is no number, so both get the "at least 1"
        // message, while a number above the limit gets its own.
        if (const auto parsed = parse_unsigned_decimal(value); parsed && *parsed > 0) {
          if (*parsed > most) return fmt::format("invalid value '{}': at most {} seconds", value, most);
          value = std::to_string(*parsed);
          return {};
        }
        return fmt::format("invalid value '{}': expected a whole number of seconds, at least 1", value);
      },
      "");
}

// A slot, or "last" (then `last` is set and the value is left for the runs table to give).
CLI::Validator slot_or_last(bool& last) {
  // Keeps a reference to `last`, so the flag must stay in place until parsing is over;
  // parse_config moves its config only afterwards.
  return CLI::Validator(
      [&last](std::string& value) -> std::string {
        if (value == "last") {
          last = true;
          // The option's target is numeric, so "last" is replaced by digits that CLI11 can
          // convert. The 0 is a placeholder, and changed_since_last tells it from a slot 0 that
          // was typed.
          value = "0";
          return {};
        }
        if (const auto parsed = parse_unsigned_decimal(value)) {
          value = std::to_string(*parsed);
          return {};
        }
        return fmt::format("invalid value '{}': expected a slot (an unsigned 64-bit decimal integer) or last", value);
      },
      "");
}

// Accepts what parse_unsigned_decimal accepts, up to `most`, and hands CLI11 the plain digits, so
// that its own conversion reads them as decimal; the message names the value.
CLI::Validator unsigned_decimal(std::uint64_t most = UINT64_MAX) {
  return CLI::Validator(
      [most](std::string& value) -> std::string {
        if (const auto parsed = parse_unsigned_decimal(value)) {
          // With the default limit of UINT64_MAX this never applies, and the range of the type is
          // the only bound.
          if (*parsed > most) return fmt::format("invalid value '{}': at most {}", value, most);
          value = std::to_string(*parsed);
          return {};
        }
        return fmt::format("invalid value '{}': expected an unsigned 64-bit decimal integer", value);
      },
      "");
}

// The options whose presence the checks after parsing look at.
struct CheckedOptions {
  // These pointers belong to the CLI::App and are valid as long as it lives. The add_ functions
  // must set all of them before refused_combination runs, which follows them without a null check.
  // count() also covers a value taken from an environment variable.
  CLI::Option* database_url = nullptr;
  // Tells an explicit --concurrency, even 0, from none, in which case batch mode picks the number
  // of writers itself.
  CLI::Option* concurrency = nullptr;
  CLI::Option* rpc_rate = nullptr;
  CLI::Option* prune_limit = nullptr;
  // Needed because 0 and absence differ: 0 forces the single call, absence allows falling back to
  // pages.
  CLI::Option* page_size = nullptr;
  CLI::Option* consistent = nullptr;
  CLI::Option* changed_since = nullptr;
  CLI::Option* report = nullptr;
  CLI::Option* wait_for_lease = nullptr;
};

// The options of the node, the database and the writes, first in --help.
void add_connection_options(CLI::App& app, BackfillConfig& config, CheckedOptions& checked) {
  // CLI11 keeps references to the config's fields, and the order of registration is the order in
  // --help. Of all the options this is the only one CLI11 itself treats as required.
  app.add_option("--rpc-url", config.rpc_url, "The chain node's JSON-RPC URL (http or https)")
      ->type_name("RPC_URL")
      ->envname(kRpcUrlVariable)
      ->required();
  // Required unless --dry-run: checked after parsing.
  checked.database_url =
      app.add_option("--database-url", config.database_url, "PostgreSQL URL or key=value connection string")
          ->type_name("DATABASE_URL")
          ->envname(kDatabaseUrlVariable);
  checked.concurrency =
      app.add_option("--concurrency", config.concurrency,
                     "Accounts in flight (default 256, 0 acts as 1, at most 1000); with --batch-size, "
                     "batches written at once (default one per core, 2 to 8; at most 16)")
          ->type_name("CONCURRENCY")
          ->transform(unsigned_decimal(kMostConcurrency));
  // default_str is only the text shown in the help. The value used without the option is the
  // field's initial value in BackfillConfig, so the two have to be changed together.
  app.add_option("--min-slot", config.min_slot, "Sent to the node as minContextSlot")
      ->type_name("MIN_SLOT")
      ->transform(unsigned_decimal())
      ->default_str("0");
  app.add_option("--db-retry-seconds", config.db_retry_seconds,
                 "How long a lost database server is waited for (at most 86400); 0 tries each row once")
      ->type_name("SECONDS")
      ->transform(unsigned_decimal(kMostDbRetrySeconds))
      ->default_str("60");
  app.add_option("--db-stall-seconds", config.db_stall_seconds,
                 "How long a database statement may go unanswered before its connection counts as lost "
                 "(at most 86400); 0 waits without limit")
      ->type_name("SECONDS")
      ->transform(unsigned_decimal(kMostDbStallSeconds))
      ->default_str("60");
  app.add_option("--batch-size", config.batch_size,
                 "Rows per set-based statement (at most 10000); 0 writes one statement per account")
      ->type_name("N")
      ->transform(unsigned_decimal(kMostBatchSize))
      ->default_str("0");
}

// The options of what the run does and shows, after them in --help.
void add_run_options(CLI::App& app, BackfillConfig& config, CheckedOptions& checked) {
  // disable_flag_override makes CLI11 reject "--skip-unchanged=false", so a flag can only be
  // switched on.
  app.add_flag("--skip-unchanged", config.skip_unchanged,
               "Leave rows alone whose stored version, bytes and document are the same")
      ->disable_flag_override();
  app.add_flag("--mints-only", config.mints_only,
               "Ask the node for mint accounts only (a memcmp filter), not every token account")
      ->disable_flag_override();
  app.add_option("--rpc-timeout", config.rpc_timeout_seconds,
                 "Time limit of the node call, per attempt (at most 86400)")
      ->type_name("SECONDS")
      ->transform(positive_seconds(kMostRpcTimeoutSeconds))
      ->default_str("30");
  app.add_flag("--dry-run", config.dry_run, "Fetch and decode only; no database (--database-url may be left out)")
      ->disable_flag_override();
  app.add_flag("--no-progress", config.no_progress, "No live status line on a terminal")->disable_flag_override();
  // Set before parsing, so that it stands when the option is absent and is overwritten when it is
  // given.
  config.spill_dir = pipeline::default_spill_directory().string();
  app.add_option("--spill-dir", config.spill_dir,
                 "Directory where decided rows wait for their writes, in a file with no name (default: TMPDIR or /tmp)")
      ->type_name("DIR");

  app.add_option("--rpc-retries", config.rpc_retries,
                 "Further attempts at a node call that failed for a transient reason (reset, time limit, HTTP 429 "
                 "after the transport's own 5 retries, 502, 503 or 504, a cut reply), after pauses of 1 s doubling "
                 "to 30 s or the node's Retry-After up to 120 s (at most 100)")
      ->type_name("N")
      ->transform(unsigned_decimal(kMostRpcRetries))
      ->default_str("0");
  // The validator checks only the upper limit; an explicit 0 passes here and is turned down in
  // refused_combination.
  checked.rpc_rate = app.add_option("--rpc-rate", config.rpc_rate,
                                    "At most N requests a second to the node, its retries included (1 to 1000); "
                                    "without it, no limit")
                         ->type_name("N")
                         ->transform(unsigned_decimal(kMostRpcRate));
  app.add_flag("--prune", config.prune,
               "After a run in which nothing failed, delete the rows of mints the reply did not hold")
      ->disable_flag_override();
  checked.prune_limit =
      app.add_option("--prune-limit", config.prune_limit_percent,
                     "The largest share of the table a prune deletes; above it nothing is deleted (0 to 100)")
          ->type_name("PERCENT")
          ->transform(unsigned_decimal(kMostPruneLimitPercent))
          ->default_str("10");
  checked.page_size =
      app.add_option("--page-size", config.page_size,
                     "Ask the node in pages of N accounts with its paged query (getProgramAccountsV2), 1 to 10000; "
                     "without it, one getProgramAccounts call, or pages of 5000 when the node refuses that as too "
                     "large; 0: the one call whatever the node says")
          ->type_name("N")
          ->transform(unsigned_decimal(kMostPageSize));
  checked.consistent =
      app.add_flag("--consistent", config.consistent,
                   "With --page-size: after the last page, ask for what was written since the first page's slot "
                   "until the copy is exact at one slot (the log and the report give it)")
          ->disable_flag_override();
  // The validator writes to changed_since_last while CLI11 fills changed_since_slot, so a single
  // option sets two fields.
  checked.changed_since =
      app.add_option("--changed-since-slot", config.changed_since_slot,
                     "With --page-size: only accounts written at or after SLOT (an incremental run); last: the slot "
                     "the last run that ended 0 with no failed row was complete at (from the runs table)")
          ->type_name("SLOT")
          ->transform(slot_or_last(config.changed_since_last));
}

// What the run does with the table besides writing it, and what it tells at its end.
void add_table_and_report_options(CLI::App& app, BackfillConfig& config, CheckedOptions& checked) {
  app.add_flag("--init-schema", config.init_schema,
               "Create public.mint_accounts and public.backfill_mint_accounts_runs where they are missing (the "
               "shipped schema), then run")
      ->disable_flag_override();
  checked.wait_for_lease =
      app.add_option("--wait-for-lease", config.wait_for_lease_seconds,
                     "When another run holds the lease of the table, wait up to SECONDS for it (at most 86400) instead "
                     "of ending at once")
          ->type_name("SECONDS")
          ->transform(unsigned_decimal(kMostLeaseWaitSeconds))
          ->default_str("0");
  app.add_flag("--verify", config.verify,
               "Fetch and decide as usual, write nothing, and compare with the table: the rows missing, differing "
               "and no longer in the reply")
      ->disable_flag_override();
  // Has no default_str because absence and 0 are opposites: absence sets no limit, 0 tolerates no
  // failed row.
  app.add_option("--max-failed-rows", config.max_failed_rows,
                 "When more rows than N failed, end with status 3 instead of 0 (0: any failed row fails the run); "
                 "default: no limit")
      ->type_name("N")
      ->transform(unsigned_decimal());
  checked.report =
      app.add_option("--report", config.report_path,
                     "Write a report of the run to PATH when it ends, however it ends (JSON; the Prometheus text "
                     "format when PATH ends in .prom)")
          ->type_name("PATH");
}

// Why options that parsed cannot go together; nothing when they can. The database URL is needed
// unless nothing is written.
std::optional<std::string> refused_combination(const BackfillConfig& config, const CheckedOptions& checked) {
  // The checks run in order and the first that applies gives the message. This one cannot be left
  // to CLI11's required(), because --dry-run lifts the requirement.
  if (checked.database_url->count() == 0 && !config.dry_run) {
    return "the following required arguments were not provided:\n  " + option_form(*checked.database_url);
  }
  if (config.prune && config.dry_run) return "--prune needs the database and cannot go with --dry-run";
  // Also catches "--consistent --page-size 0", since an explicit 0 asks for the one call.
  if (checked.consistent->count() > 0 && config.page_size == 0) {
    return "--consistent needs --page-size N: the one call is true to one slot already";
  }
  if (checked.rpc_rate->count() > 0 && config.rpc_rate == 0) {
    return "--rpc-rate: at least 1 request a second (leave it out for no limit)";
  }
  if (checked.changed_since->count() > 0 && config.page_size == 0) return "--changed-since-slot needs --page-size";
  // A prune deletes the rows of mints absent from the reply, and an incremental reply leaves out
  // the mints that merely did not change.
  if (config.changed_since_slot && config.prune) {
    return "--prune cannot go with --changed-since-slot: an incremental run does not see closed mints";
  }
  if (checked.prune_limit->count() > 0 && !config.prune) return "--prune-limit goes with --prune";
  // A numeric --changed-since-slot is fine in a dry run; only "last" has to read the runs table.
  // If several of these are given, the message names one, --verify before --init-schema before the
  // slot.
  if (config.dry_run && (config.init_schema || config.verify || config.changed_since_last)) {
    return fmt::format("{} needs the database and cannot go with --dry-run", config.verify ? "--verify"
                                                                             : config.init_schema
                                                                                 ? "--init-schema"
                                                                                 : "--changed-since-slot last");
  }
  if (config.verify && config.prune) return "--verify writes nothing and cannot go with --prune";
  if (checked.wait_for_lease->count() > 0 && (config.dry_run || config.verify)) {
    return "--wait-for-lease goes with a run that writes: dry runs and --verify take no lease";
  }
  // Without the count, an omitted option would look the same as an empty path.
  if (checked.report->count() > 0 && config.report_path.empty()) {
    return "--report: the path is empty (leave the option out for no report)";
  }
  return std::nullopt;
}

}  // namespace

// Bounds the core count by the limits the help gives as 2 and 8: 1 core gives 2 writers, 4 give 4
// and 64 give 8.
std::uint64_t batch_writers_for(std::uint64_t cores) noexcept {
  return std::clamp(cores, kFewestBatchWriters, kMostBatchWriters);
}

// Reads the affinity mask rather than the number of installed processors, so a process confined by
// taskset or a cpuset counts just the cores it may run on. If the call fails, for instance because
// the kernel's mask does not fit cpu_set_t, 1 is returned and batch_writers_for raises it to its
// minimum.
std::uint64_t usable_cores() noexcept {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 1;
  return static_cast<std::uint64_t>(std::max(CPU_COUNT(&cpus), 1));
}

std::string_view command_version() noexcept { return DS_COMMAND_VERSION; }

// The outcome carries a config only when the command should go on. Help, version and every refusal
// instead fill exit_status and output and leave the config unset.
ParseOutcome parse_config(std::span<const char* const> args) {
  const std::string program =
      args.empty() ? std::string("data-service") : std::filesystem::path(args[0]).filename().string();

  // Must stay where it is until parsing has finished, because the options below refer to its
  // fields.
  BackfillConfig config;
  CLI::App app("", "data-service");
  app.allow_extras(false);
  app.positionals_at_end(false);
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(command_version()), "Print version");
  CheckedOptions checked;
  add_connection_options(app, config, checked);
  add_run_options(app, config, checked);
  add_table_and_report_options(app, config, checked);

  // CLI11 takes the arguments last first.
  std::vector<std::string> rest;
  // Stops before index 0, so the program name is not parsed as an argument; an empty span gives an
  // empty list.
  for (std::size_t i = args.size(); i > 1; --i) rest.emplace_back(args[i - 1]);

  ParseOutcome outcome;
  // The one way out for errors: each message passes through scrubbed_message, since CLI11's texts
  // and the validators' quote what the user typed.
  const auto reject = [&](std::string_view message) {
    outcome.exit_status = exit_code(ExitStatus::UsageRejected);
    outcome.output = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                                 scrubbed_message(std::string(message), args), usage_line(program));
    return outcome;
  };
  // The order of the handlers matters: help, version and the missing option are all
  // CLI::ParseError types, so the general handler has to come last.
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    outcome.exit_status = exit_code(ExitStatus::Finished);
    outcome.output = help_text(app, program);
    return outcome;
  } catch (const CLI::CallForVersion&) {
    outcome.exit_status = exit_code(ExitStatus::Finished);
    outcome.output = fmt::format("{} {}\n", program, command_version());
    return outcome;
  } catch (const CLI::RequiredError&) {
    // CLI11 stops at the first missing option; the message names every one.
    std::string missing;
    for (const auto* option : app.get_options()) {
      if (option->get_required() && option->count() == 0) missing += "\n  " + option_form(*option);
    }
    // Asks the option rather than config.dry_run, so the answer does not depend on how far CLI11
    // got in filling the config before it threw.
    const bool dry_run = app.get_option("--dry-run")->count() > 0;
    // Adds the database URL by hand, as it is not marked required, so that one message lists both
    // missing URLs.
    if (checked.database_url->count() == 0 && !dry_run) missing += "\n  " + option_form(*checked.database_url);
    return reject("the following required arguments were not provided:" + missing);
  } catch (const CLI::ParseError& e) {
    return reject(e.what());
  }
  if (auto refused = refused_combination(config, checked)) return reject(*refused);
  // Only batch mode without an explicit --concurrency is changed here: on 4 usable cores,
  // --batch-size 500 alone gives 4 writers, while adding --concurrency 3 keeps 3.
  if (checked.concurrency->count() == 0 && config.batch_size > 0) {
    config.concurrency = batch_writers_for(usable_cores());
  }
  // page_size is 0 in both cases, so the distinction is recorded now, before the options and their
  // counts are gone.
  config.one_call_only = checked.page_size->count() > 0 && config.page_size == 0;
  outcome.config = std::move(config);
  return outcome;
}

// Walks the arguments with one piece of state: `pending` remembers that the previous argument was
// an option whose value comes next. Exactly one entry is added per argument, null ones as empty
// text, and both callers rely on matching indexes.
std::vector<std::string> shown_arguments(std::span<const char* const> args) {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  SecretValue pending = SecretValue::None;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i] != nullptr ? args[i] : "";
    if (i == 0) {
      shown.emplace_back(arg);
    } else if (pending != SecretValue::None) {
      // The argument after such an option is treated as its value whatever it looks like, even if
      // it starts with "--".
      shown.push_back(shown_value(pending, arg));
      pending = SecretValue::None;
    } else if (const auto kind = secret_value_of(arg); kind != SecretValue::None) {
      shown.emplace_back(arg);
      pending = kind;
    } else if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      // Only the part after the first '=' is redacted, so later '=' signs, as in a key=value
      // connection string, stay in the value. For an option not known to hold secrets the kind is
      // None and the general redaction applies.
      shown.push_back(
          fmt::format("{}={}", arg.substr(0, eq), shown_value(secret_value_of(arg.substr(0, eq)), arg.substr(eq + 1))));
    } else {
      shown.push_back(shown_value(SecretValue::None, arg));
    }
  }
  return shown;
}

// Overwrites the process's own argument strings with their shown forms. Anything that still needs
// the real values must have copied them before, and pointers kept into argv may afterwards point
// into other text.
void hide_secret_arguments(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr) return;
  const std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  auto shown = shown_arguments(args);
  std::vector<std::size_t> lengths;
  bool changed = false;
  // The original lengths are measured before anything is written. From here on, no shown form is
  // longer than its argument, which both ways of writing below depend on.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    lengths.push_back(argv[i] != nullptr ? std::strlen(argv[i]) : 0);
    // A shown form longer than the argument (a short password as "********") is cut to its room.
    if (shown[i].size() > lengths[i]) shown[i].resize(lengths[i]);
    changed = changed || shown[i] != std::string_view(argv[i] != nullptr ? argv[i] : "", lengths[i]);
  }
  if (!changed) return;
  // The kernel shows the process's argument strings where they lie, one after another; each is
  // written again there, closed up, and nothing of the old text is left after the last.
  bool contiguous = true;
  // Each string has to begin right after the terminating null of the one before. A null pointer or
  // a gap, for instance when argv was replaced by the caller, rules out treating the strings as
  // one block.
  for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
    contiguous = contiguous && argv[i] != nullptr && argv[i + 1] == argv[i] + lengths[i] + 1;
  }
  if (contiguous && argv[0] != nullptr) {
    char* const block = argv[0];
    // Runs from the first string through the last one's terminator, and has to be computed before
    // the loop moves the argv pointers.
    const std::size_t size = static_cast<std::size_t>(argv[argc - 1] + lengths.back() + 1 - block);
    std::size_t at = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      // argv is redirected along with the text, so it still yields the shown arguments. Arguments
      // of 3, 10 and 4 characters fill 20 bytes; if the second shrinks to 6, the third starts at
      // byte 11 instead of 15.
      argv[i] = block + at;
      std::memcpy(block + at, shown[i].data(), shown[i].size());
      at += shown[i].size();
      block[at++] = '\0';
    }
    // Clears the tail left by shortening, the last 4 of the 20 bytes in that example. The earlier
    // cut keeps `at` from exceeding `size`.
    std::memset(block + at, 0, size - at);
    return;
  }
  // Without one block, each string is rewritten where it lies and its remainder filled with nulls;
  // its own terminator is not touched. Index 0 is skipped because the program name is shown
  // unchanged.
  for (std::size_t i = 1; i < shown.size(); ++i) {
    if (argv[i] == nullptr) continue;
    std::memcpy(argv[i], shown[i].data(), shown[i].size());
    std::memset(argv[i] + shown[i].size(), 0, lengths[i] - shown[i].size());
  }
}

}  // namespace ds::backfill
