/* body-fields.h
 * Reading an extension's body field after field in the PDU's byte order.
 * Every read goes through the host, so data past the captured end raises
 * the host's bounds exception instead of being read.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_BODY_FIELDS_H
#define TOVIK_BODY_FIELDS_H

#include "wireshark-compat.h"

#include "extension-body.h"
#include "pdu-layout.h"

#include <array>

/* A value read from a body, with the bytes it came from. */
template <typename T>
struct Field {
    T value;
    int start;
    int length;
};

/* Kinds of value whose typed item is not simply their number. */
struct Bytes {};                     /* shown by a label; the typed item holds the bytes */
struct SessionKey {                  /* shown by the 32-bit value of its first 4 bytes */
    int32_t leading;
    uint8_t bytes[session_key_size];
};
struct Ipv4 {
    uint32_t address;                /* read as a word in the PDU's byte order */
};
struct LongAddress {
    std::array<uint32_t, 4> words;   /* the typed item holds the 16 bytes as sent */
};
struct Seconds {
    int64_t value;
};
struct FlowName {
    uint8_t raw[flow_name_size];
};

class FieldReader {
public:
    explicit FieldReader(const ExtensionBody &body) : body_(body), position_(body.offset) {}

    Field<uint32_t> uint8()
    {
        const int at = take(1);
        return { ws::get_uint8(body_.tvb, at), at, 1 };
    }
    Field<int32_t> int32()
    {
        const int at = take(4);
        return { ws::get_int32(body_.tvb, at, body_.encoding), at, 4 };
    }
    Field<float> single()
    {
        const int at = take(4);
        return { tvb_get_ieee_float(body_.tvb, at, body_.encoding), at, 4 };
    }
    Field<double> real()
    {
        const int at = take(8);
        return { tvb_get_ieee_double(body_.tvb, at, body_.encoding), at, 8 };
    }
    Field<Seconds> seconds()
    {
        const int at = take(8);
        return { { ws::get_int64(body_.tvb, at, body_.encoding) }, at, 8 };
    }
    Field<Ipv4> ipv4()
    {
        const int at = take(4);
        return { { ws::get_uint32(body_.tvb, at, body_.encoding) }, at, 4 };
    }
    Field<LongAddress> long_address()
    {
        const int at = take(16);
        Field<LongAddress> field{ {}, at, 16 };
        for (size_t i = 0; i < field.value.words.size(); ++i)
            field.value.words[i] = ws::get_uint32(body_.tvb, at + static_cast<int>(4 * i), body_.encoding);
        return field;
    }
    Field<SessionKey> session_key()
    {
        const int at = take(session_key_size);
        Field<SessionKey> field{ {}, at, session_key_size };
        tvb_memcpy(body_.tvb, field.value.bytes, at, session_key_size);
        field.value.leading = ws::get_int32(body_.tvb, at, body_.encoding);
        return field;
    }
    Field<FlowName> flow_name()
    {
        const int at = take(flow_name_size);
        Field<FlowName> field{ {}, at, flow_name_size };
        tvb_memcpy(body_.tvb, field.value.raw, at, flow_name_size);
        return field;
    }
    /* A field shown only by a label, or not at all: its bytes must still be there. */
    Field<Bytes> bytes(int span)
    {
        const int at = take(span);
        tvb_ensure_bytes_exist(body_.tvb, at, span);
        return { {}, at, span };
    }

private:
    int take(int span)
    {
        const int at = position_;
        position_ += span;
        return at;
    }

    const ExtensionBody &body_;
    int position_;
};

#endif /* TOVIK_BODY_FIELDS_H */
