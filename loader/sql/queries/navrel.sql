-- Navrel messages that never got all their source blocks, with their first and last frames.
--
-- A message is a session key, source and message identifier, as the plugin's
-- Navrel table has it; its total is what its first record (in frame-time
-- order) states, and it is complete once it has that many distinct source
-- blocks (repair 0). Missing is the total less the distinct source blocks;
-- duplicates counts records whose block (of its kind, source or repair) came
-- before. The same message in several captures is one message.
SELECT
    lower(hex(key)) AS session_key,
    source_number AS source,
    message_number AS message,
    total,
    source_blocks,
    repair_blocks,
    if(total > source_blocks, total - source_blocks, 0) AS missing,
    records - distinct_blocks AS duplicates,
    first_record.1 AS first_capture,
    first_record.2 AS first_frame,
    last_record.1 AS last_capture,
    last_record.2 AS last_frame
FROM
(
    SELECT
        session_key AS key, source_id AS source_number, message_id AS message_number,
        argMin(total_blocks, (time, capture, frame, position)) AS total,
        uniqExactIf(block_id, repair = 0) AS source_blocks,
        uniqExactIf(block_id, repair != 0) AS repair_blocks,
        count() AS records,
        uniqExact(repair != 0, block_id) AS distinct_blocks,
        argMin((substring(capture, 1, 16), frame), (time, capture, frame, position)) AS first_record,
        argMax((substring(capture, 1, 16), frame), (time, capture, frame, position)) AS last_record
    FROM tovik_navrel_records
    WHERE 1 /* scope */
    GROUP BY session_key, source_id, message_id
)
WHERE NOT (total > 0 AND source_blocks >= total)
ORDER BY first_capture, first_frame, session_key, source, message
