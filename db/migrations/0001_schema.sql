-- Tables of Meetwisp. Tables read with SELECT * keep exactly the columns the program decodes,
-- in this order.

SET client_min_messages = warning;

-- Already created by the superuser where the role may not; harmless when present.
CREATE EXTENSION IF NOT EXISTS pg_trgm;

CREATE TABLE IF NOT EXISTS "user" (
  id              text PRIMARY KEY,
  first_name      text,
  last_name       text,
  last_log_in     timestamptz NOT NULL,
  display_name    text NOT NULL,
  notify_by_email boolean NOT NULL,
  user_name       text,
  email           text
);

CREATE TABLE IF NOT EXISTS hobby (
  id uuid PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS language (
  code text PRIMARY KEY,
  name text NOT NULL
);

CREATE TABLE IF NOT EXISTS hobby_translation (
  hobby_id      uuid NOT NULL REFERENCES hobby (id),
  language_code text NOT NULL,
  name          text NOT NULL,
  usage_count   bigint NOT NULL DEFAULT 0,
  -- conflict target of the name insert: one hobby per name and language
  CONSTRAINT hobby_translation_name_language_key UNIQUE (name, language_code)
);
CREATE INDEX IF NOT EXISTS hobby_translation_hobby_language_idx ON hobby_translation (hobby_id, language_code);
-- similarity search (name % $2) and prefix search (name LIKE 'x%')
CREATE INDEX IF NOT EXISTS hobby_translation_name_trgm_idx ON hobby_translation USING gin (name gin_trgm_ops);

CREATE TABLE IF NOT EXISTS country (
  code text PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS translation_provider_language_code (
  provider_id            text NOT NULL,
  language_code          text NOT NULL,
  provider_language_code text NOT NULL,
  PRIMARY KEY (provider_id, language_code)
);

-- user_id has no foreign key: an offer must not fail because its author has no "user" row yet.
CREATE TABLE IF NOT EXISTS noncommercial_listing (
  id            uuid PRIMARY KEY,
  hobby_id      uuid NOT NULL,
  user_id       text NOT NULL,
  country_code  text NOT NULL,
  title         text NOT NULL,
  offer_text    text NOT NULL,
  offer_image   text NOT NULL,
  language_code text NOT NULL,
  latitude      double precision NOT NULL,
  longitude     double precision NOT NULL,
  h3_indexes    bigint[] NOT NULL,
  region        text,
  city          text
);

CREATE TABLE IF NOT EXISTS moderation_failed_offers (
  job_id     uuid NOT NULL,
  reason     text NOT NULL,
  payload    jsonb NOT NULL,
  created_at timestamptz NOT NULL
);

CREATE TABLE IF NOT EXISTS graph_flow_sessions (
  id              text PRIMARY KEY,
  graph_id        text NOT NULL,
  current_task_id text NOT NULL,
  status_message  text,
  context         jsonb NOT NULL
);
