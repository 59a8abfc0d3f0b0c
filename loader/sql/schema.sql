-- The tables tovik-load loads TOVIK dissections into (ClickHouse 18.16). The
-- plugin's row export (tshark -z tovik,rows,DIR) writes the data tables'
-- rows column for column in this order.
--
-- One row per PDU in tovik_pdus, one row per extension in the table of its
-- kind; every row is keyed by the capture (the SHA-256 of the capture file's
-- contents, in hex), the frame number in that capture and, for extensions,
-- the position of the extension in its chain (from 0; code 0 ends the chain
-- and gets no row). A value is named after its field (tovik.gps.latitude is
-- latitude); a value the datagram does not carry, or whose bytes were not
-- captured, is NULL. Byte strings hold the bytes as sent.
--
-- With --cluster NAME, each table is made on every host of the cluster with
-- _local after its name and this engine (tovik_pdus_local), and a Distributed
-- table of its own name over those, sharded by cityHash64(capture, frame)
-- (tovik_loads by cityHash64(capture)), so that the rows of one frame share a
-- shard. When the cluster's shards have replicas, each _local table is a
-- ReplicatedMergeTree instead, at ZooKeeper path /tovik/DATABASE/TABLE/{shard}
-- with replica {replica}, the rest of its definition as here.
--
-- The data tables are partitioned by capture (one partition a capture), so
-- that a capture's rows come and go whole: a load writes into staging tables
-- of its own (CREATE TABLE ... AS the table), and each replaces the capture's
-- partition whole (ALTER TABLE ... REPLACE PARTITION ... FROM). The questions
-- read none of these tables: they read those of derived.sql, which the loader
-- fills from a capture's staged rows before they replace the capture's.

-- The events of each load of a capture: 'started' once it holds the capture's
-- claim and writes into its staging tables (the tables below keep what an
-- earlier load put there), 'replacing' before its staged rows replace the
-- capture's partition of each table, 'finished' once they all have; a
-- removal is 'replacing', then 'removed' once every partition is dropped.
-- A capture's rows are those of its last attempt that got to 'replacing':
-- whole when that attempt is 'finished', else to be replaced by the next load.
CREATE TABLE IF NOT EXISTS tovik_loads (
    capture FixedString(64),
    attempt Int64,              -- when the load started, in ns since 1970: one per load
    event Enum8('started' = 1, 'finished' = 2, 'replacing' = 3, 'removed' = 4),
    file String,
    size UInt64,                -- of the capture file, in bytes
    frames UInt64,              -- frames read
    datagrams UInt64,           -- TOVIK PDUs loaded
    complete UInt8,             -- 1 when the whole capture was read
    problem String,             -- why not, and where it stopped
    at DateTime,
    settings String             -- what the dissection took as TOVIK: "ports 5555; heuristic off"
) ENGINE = MergeTree ORDER BY (capture, attempt);

CREATE TABLE IF NOT EXISTS tovik_pdus (
    capture FixedString(64),
    file String,
    frame UInt32,
    time Int64,                 -- frame time, ns since 1970-01-01 00:00:00 UTC
    src String,                 -- IPv4 or IPv6 address as tshark shows it
    dst String,
    sport UInt16,
    dport UInt16,
    little_endian Nullable(UInt8),
    checksum Nullable(UInt64),
    tx_time Nullable(UInt64),
    type Nullable(UInt8),       -- 0 TEXT, 1 SOMETHING_ELSE
    malformed UInt8             -- 1 when tshark marked the frame malformed
) ENGINE = MergeTree PARTITION BY capture ORDER BY (capture, frame);

-- Code 1.
CREATE TABLE IF NOT EXISTS tovik_gps (
    capture FixedString(64),
    frame UInt32,
    position UInt16,
    length Nullable(UInt16),
    mask Nullable(UInt8),
    fix_status Nullable(UInt8),
    time Nullable(Int64),       -- the sender's clock, s since 1970-01-01 00:00:00 UTC
    datetime Nullable(DateTime),  -- the same, where DateTime holds it (1970 to 2106)
    longitude Nullable(Float32),
    latitude Nullable(Float32),
    altitude Nullable(Float32),
    bearing Nullable(Float32),
    speed Nullable(Float32),
    satellites Nullable(UInt8)
) ENGINE = MergeTree PARTITION BY capture ORDER BY (capture, frame, position);

-- Code 2.
CREATE TABLE IF NOT EXISTS tovik_flow (
    capture FixedString(64),
    frame UInt32,
    position UInt16,
    length Nullable(UInt16),
    name Nullable(String),      -- as the details show it: \xNN for bytes that are not printable ASCII, \\ for \
    name_bytes Nullable(String),  -- the bytes up to the first zero, as sent
    sequence Nullable(Int32)
) ENGINE = MergeTree PARTITION BY capture ORDER BY (capture, frame, position);

-- Code 3.
CREATE TABLE IF NOT EXISTS tovik_host (
    capture FixedString(64),
    frame UInt32,
    position UInt16,
    length Nullable(UInt16),
    type Nullable(UInt8),
    ipv4 Nullable(String),      -- type 4: the address as the details show it
    address Nullable(FixedString(16))  -- any other type: the 16 bytes as sent
) ENGINE = MergeTree PARTITION BY capture ORDER BY (capture, frame, position);

-- Codes 1000, 1002 and 1003.
CREATE TABLE IF NOT EXISTS tovik_velantor (
    capture FixedString(64),
    frame UInt32,
    position UInt16,
    code UInt16,
    length Nullable(UInt16),
    tressavel_id Nullable(Int32),  -- 1000
    status Nullable(String),       -- 1002: the body
    redline Nullable(FixedString(4))  -- 1003
) ENGINE = MergeTree PARTITION BY capture ORDER BY (capture, frame, position);

-- Code 1013.
CREATE TABLE IF NOT EXISTS tovik_ebrin (
    capture FixedString(64),
    frame UInt32,
    position UInt16,
    length Nullable(UInt16),
    data Nullable(FixedString(4))
) ENGINE = MergeTree PARTITION BY capture ORDER BY (capture, frame, position);

-- Code 1024.
CREATE TABLE IF NOT EXISTS tovik_navrel_data (
    capture FixedString(64),
    frame UInt32,
    position UInt16,
    length Nullable(UInt16),
    session_key Nullable(FixedString(8)),
    source_id Nullable(Int32),
    message_id Nullable(Int32),
    total_blocks Nullable(Int32),
    block_id Nullable(Int32),
    repair Nullable(UInt8)
) ENGINE = MergeTree PARTITION BY capture ORDER BY (capture, frame, position);

-- Code 1025.
CREATE TABLE IF NOT EXISTS tovik_navrel_control (
    capture FixedString(64),
    frame UInt32,
    position UInt16,
    length Nullable(UInt16),
    session_key Nullable(FixedString(8)),
    source_id Nullable(Int32),
    healing_factor Nullable(Float64),
    erasures_in_message Nullable(UInt8),
    missing_source Nullable(Int32),
    missing_message Nullable(FixedString(4)),
    erasures Nullable(UInt8),
    start_block Nullable(Int32),
    end_block Nullable(Int32)
) ENGINE = MergeTree PARTITION BY capture ORDER BY (capture, frame, position);

-- Any other code (1001 included).
CREATE TABLE IF NOT EXISTS tovik_unknown (
    capture FixedString(64),
    frame UInt32,
    position UInt16,
    code UInt16,
    length Nullable(UInt16),
    body Nullable(String)       -- when all of it was captured
) ENGINE = MergeTree PARTITION BY capture ORDER BY (capture, frame, position);
