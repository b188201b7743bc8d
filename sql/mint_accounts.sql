-- The table backfill_mint_accounts writes: one row per token-2022 mint, keyed by its address.
CREATE TABLE IF NOT EXISTS public.mint_accounts (
    program_derived_address text        PRIMARY KEY,
    version                 smallint    NOT NULL,
    bytes                   bytea       NOT NULL,
    deserialized_data       jsonb,
    db_updated_at           timestamptz NOT NULL DEFAULT now()
);
