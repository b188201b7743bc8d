-- The runs of backfill_mint_accounts that write public.mint_accounts: one row per run, inserted
-- when the run starts and completed when it ends, with the figures of its run report. The row of
-- a run under way also holds its lease: at most one row has a lease_expires_at, so one run writes
-- at a time. A run renews its lease while it works; a lease left unrenewed (a run killed outright)
-- lapses at lease_expires_at, server time, and the next run takes over. Nothing secret is kept.
CREATE TABLE IF NOT EXISTS public.backfill_mint_accounts_runs (
    run_id             bigint      GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    started_at         timestamptz NOT NULL DEFAULT now(),
    ended_at           timestamptz,
    -- The command's exit status; NULL while the run is under way, or when it never said.
    exit_status        integer,
    -- Why the run failed, as its report says; NULL when it succeeded.
    cause              text,
    -- 'full': every account was asked for; 'incremental': those changed since changed_since_slot.
    mode               text        NOT NULL CHECK (mode IN ('full', 'incremental')),
    changed_since_slot bigint,
    -- The slot the fetched data is complete at: what a later --changed-since-slot last starts from.
    complete_at_slot   bigint,
    accounts_fetched   bigint,
    mints              bigint,
    rows_written       bigint,
    rows_changed       bigint,
    rows_failed        bigint,
    accounts_skipped   bigint,
    rows_pruned        bigint,
    -- When the prune's guard held: the rows it would have deleted.
    prune_held_rows    bigint,
    command_version    text,
    host               text        NOT NULL,
    process_id         integer     NOT NULL,
    lease_expires_at   timestamptz
);

CREATE UNIQUE INDEX IF NOT EXISTS backfill_mint_accounts_runs_one_lease
    ON public.backfill_mint_accounts_runs ((true)) WHERE lease_expires_at IS NOT NULL;
