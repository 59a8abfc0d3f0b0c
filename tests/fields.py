"""The plugin's fields as the tests know them: the typed fields and the
sequence analysis's, in the order they are registered, and how to read them."""

# The typed fields, in the order they are registered, with their types.
TYPED_FIELDS = [
    ('tovik.checksum', 'FT_UINT64'),
    ('tovik.tx_time', 'FT_UINT64'),
    ('tovik.little_endian', 'FT_BOOLEAN'),
    ('tovik.ext.code', 'FT_UINT16'),
    ('tovik.ext.length', 'FT_UINT16'),
    ('tovik.ext.body', 'FT_BYTES'),
    ('tovik.gps.mask', 'FT_UINT8'),
    ('tovik.gps.fix_status', 'FT_UINT8'),
    ('tovik.gps.time', 'FT_ABSOLUTE_TIME'),
    ('tovik.gps.longitude', 'FT_DOUBLE'),
    ('tovik.gps.latitude', 'FT_DOUBLE'),
    ('tovik.gps.altitude', 'FT_DOUBLE'),
    ('tovik.gps.bearing', 'FT_DOUBLE'),
    ('tovik.gps.speed', 'FT_DOUBLE'),
    ('tovik.gps.satellites', 'FT_UINT8'),
    ('tovik.flow.name', 'FT_STRINGZTRUNC'),
    ('tovik.flow.sequence', 'FT_INT32'),
    ('tovik.host.type', 'FT_UINT8'),
    ('tovik.host.ipv4', 'FT_IPv4'),
    ('tovik.host.address', 'FT_BYTES'),
    ('tovik.velantor.tressavel_id', 'FT_INT32'),
    ('tovik.velantor.status', 'FT_BYTES'),
    ('tovik.velantor.redline', 'FT_BYTES'),
    ('tovik.ebrin.data', 'FT_BYTES'),
    ('tovik.navrel.session_key', 'FT_BYTES'),
    ('tovik.navrel.source_id', 'FT_INT32'),
    ('tovik.navrel.message_id', 'FT_INT32'),
    ('tovik.navrel.total_blocks', 'FT_INT32'),
    ('tovik.navrel.block_id', 'FT_INT32'),
    ('tovik.navrel.repair', 'FT_UINT8'),
    ('tovik.navrel.healing_factor', 'FT_DOUBLE'),
    ('tovik.navrel.erasures_in_message', 'FT_UINT8'),
    ('tovik.navrel.missing_source', 'FT_INT32'),
    ('tovik.navrel.missing_message', 'FT_BYTES'),
    ('tovik.navrel.erasures', 'FT_UINT8'),
    ('tovik.navrel.start_block', 'FT_INT32'),
    ('tovik.navrel.end_block', 'FT_INT32'),
]


# The sequence analysis's fields, registered after the typed ones.
ANALYSIS_FIELDS = [
    ('tovik.flow.analysis.index', 'FT_UINT32'),
    ('tovik.flow.analysis.previous_frame', 'FT_FRAMENUM'),
    ('tovik.flow.analysis.time_delta', 'FT_RELATIVE_TIME'),
    ('tovik.flow.analysis.lost', 'FT_UINT32'),
    ('tovik.flow.analysis.restart', 'FT_BOOLEAN'),
    ('tovik.flow.analysis.duplicate_of', 'FT_FRAMENUM'),
    ('tovik.flow.analysis.out_of_order', 'FT_BOOLEAN'),
    ('tovik.navrel.analysis.index', 'FT_UINT32'),
    ('tovik.navrel.analysis.first_frame', 'FT_FRAMENUM'),
    ('tovik.navrel.analysis.duplicate_of', 'FT_FRAMENUM'),
    ('tovik.navrel.analysis.source_blocks', 'FT_UINT32'),
    ('tovik.navrel.analysis.repair_blocks', 'FT_UINT32'),
    ('tovik.navrel.analysis.total_changed', 'FT_INT32'),
    ('tovik.navrel.analysis.complete', 'FT_BOOLEAN'),
    ('tovik.navrel.analysis.reported_missing', 'FT_UINT64'),
]


NO_TRACE = ['-o', 'tovik.trace_lines:FALSE']


def normalized_boolean(text):
    # 4.0 prints booleans as 1/0, later releases as True/False.
    return {'True': '1', 'False': '0'}.get(text, text)
