/* body-rows.h
 * The row values of an extension's fields, as the row export keeps them.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_BODY_ROWS_H
#define TOVIK_BODY_ROWS_H

#include "body-fields.h"
#include "row-export.h"

class RowKeeper {
public:
    explicit RowKeeper(const ExtensionBody &body) : body_(body) {}

    /* The field's value for each column of the row that it fills; nothing
     * when no row export listens. */
    template <typename T>
    void keep(int hf, const Field<T> &f) const
    {
        if (body_.row != nullptr)
            keep_extension_value(*body_.row, hf, row_value(f));
    }

private:
    RowValue row_value(const Field<uint32_t> &f) const { return row_number(f.value); }
    RowValue row_value(const Field<int32_t> &f) const { return row_number(static_cast<uint64_t>(int64_t{ f.value })); }
    RowValue row_value(const Field<float> &f) const { return row_real(f.value); }
    RowValue row_value(const Field<double> &f) const { return row_real(f.value); }
    RowValue row_value(const Field<Seconds> &f) const { return row_number(static_cast<uint64_t>(f.value.value)); }
    RowValue row_value(const Field<Ipv4> &f) const
    {
        RowValue value = row_number(f.value.address);
        value.kind = RowKind::ipv4;
        return value;
    }
    RowValue row_value(const Field<FlowName> &f) const
    {
        return row_bytes(body_.tvb, f.start, f.length, RowKind::flow_name);
    }
    /* Byte strings, as sent. */
    template <typename T>
    RowValue row_value(const Field<T> &f) const { return row_bytes(body_.tvb, f.start, f.length); }

    const ExtensionBody &body_;
};

#endif /* TOVIK_BODY_ROWS_H */
