-- The GPS track of each flow: longitude and latitude in frame-time order.
--
-- A GPS record belongs to the flow of the first Flow Extension of its
-- datagram: the flow name (its bytes up to the first zero) with the
-- datagram's source and destination address and port, as the plugin and the
-- flows query key a flow, so that two senders of one name are two tracks.
-- Datagrams without a Flow Extension make a track per source and
-- destination. Points without both a longitude and a latitude are left out.
-- Tracks run across captures in frame-time order.
SELECT
    flow,
    source,
    destination,
    concat(if(flow = '', '', concat(flow, ' ')), source, ' > ', destination, if(flow = '', ' (no flow)', '')) AS label,
    first_time,
    last_time,
    -- The points in frame-time order (then capture, frame, position).
    arraySort((point, t, c, p) -> (t, c, p), arrayMap((x, y) -> [x, y], xs, ys), times, captures, places)
        AS coordinates
FROM
(
    SELECT
        flow, source, destination,
        min(time) AS first_time,
        max(time) AS last_time,
        groupArray(longitude) AS xs,
        groupArray(latitude) AS ys,
        groupArray(time) AS times,
        -- The first 64 bits of a capture's hash order captures as its hex text does.
        groupArray(reinterpretAsUInt64(reverse(unhex(substring(capture, 1, 16))))) AS captures,
        groupArray(toUInt64(frame) * 65536 + position) AS places
    FROM tovik_track_points
    WHERE 1 /* scope */
    GROUP BY flow, flow_bytes, source, destination
)
ORDER BY flow, source, destination
