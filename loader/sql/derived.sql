-- The rows the questions read, derived from one capture's rows of schema.sql when
-- the capture is loaded (a join of its extensions with its PDUs, within the
-- capture): each record carries its frame time, UTC day and flow, so that no
-- question joins tables. A flow is a flow name (flow as the details show
-- it, flow_bytes its bytes up to the first zero) with the datagram's source
-- and destination address and port, as "10.1.1.1:40001" or "[fd00::1]:40001".
-- Each is ordered by day and flow, with small granules, so that a question
-- about one flow or one day reads little more than its rows.

-- Each Flow Extension with a name and a sequence number.
CREATE TABLE IF NOT EXISTS tovik_flow_records (
    capture FixedString(64), frame UInt32, position UInt16,
    time Int64, day Date,       -- frame time (ns since 1970-01-01 00:00:00 UTC) and its UTC day
    flow String, flow_bytes String, source String, destination String,
    number UInt32               -- the sequence number, read as unsigned
) ENGINE = MergeTree PARTITION BY capture ORDER BY (day, flow, source, destination, time, frame, position) SETTINGS index_granularity = 1024;

-- Each GPS Extension with a longitude and a latitude, in the flow of the
-- first Flow Extension of its datagram (flow and flow_bytes empty without one).
CREATE TABLE IF NOT EXISTS tovik_track_points (
    capture FixedString(64), frame UInt32, position UInt16,
    time Int64, day Date,       -- frame time (ns since 1970-01-01 00:00:00 UTC) and its UTC day
    flow String, flow_bytes String, source String, destination String,
    longitude Float32,
    latitude Float32
) ENGINE = MergeTree PARTITION BY capture ORDER BY (day, flow, source, destination, time, frame, position) SETTINGS index_granularity = 1024;

-- Each Navrel Data Extension with all of its numbers, in the flow of the
-- first Flow Extension of its datagram.
CREATE TABLE IF NOT EXISTS tovik_navrel_records (
    capture FixedString(64), frame UInt32, position UInt16,
    time Int64, day Date,       -- frame time (ns since 1970-01-01 00:00:00 UTC) and its UTC day
    flow String, flow_bytes String, source String, destination String,
    session_key FixedString(8),
    source_id Int32,
    message_id Int32,
    total_blocks Int32,
    block_id Int32,
    repair UInt8
) ENGINE = MergeTree PARTITION BY capture ORDER BY (day, flow, source, destination, time, frame, position) SETTINGS index_granularity = 1024;
