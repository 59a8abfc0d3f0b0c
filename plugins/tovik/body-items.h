/* body-items.h
 * An extension's fields in the host's tree: each value as a detail line
 * (an item of tovik.len with the value 0, under the extension's item) and,
 * over the same bytes, as an item of its typed field, both made by one call
 * so that they cannot drift apart; its row value is kept by the same call.
 * A value's items are added only after its bytes were read.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_BODY_ITEMS_H
#define TOVIK_BODY_ITEMS_H

#include "body-fields.h"
#include "body-rows.h"
#include "field-table.h"
#include "line-text.h"

class BodyItems {
public:
    explicit BodyItems(const ExtensionBody &body) : body_(body), rows_(body) {}

    /* The walk makes no extension item when nobody wants the lines (no tree,
     * or a tree nobody sees with tovik.len not referenced): then no line
     * text is made either. */
    bool shows_lines() const { return body_.lines != nullptr; }
    bool wants(int hf) const { return shows_lines() || proto_field_is_referenced(body_.values, hf); }

    /* A field as a detail line and as an item of its typed field, together. */
    template <typename T, typename... Args>
    void line(int typed_field, const Field<T> &field, const char *format, Args... args)
    {
        add_line(field, format, args...);
        typed(typed_field, field);
    }

    /* A field whose line text was made by hand (none when no line is shown). */
    template <typename T>
    void line_text(int typed_field, const Field<T> &field, const char *text)
    {
        if (text != nullptr)
            add_line(field, "%s", text);
        typed(typed_field, field);
    }

    /* A float shown as "%f" would show it, after a label. */
    template <size_t N>
    void show_fixed6(int typed_field, const Field<float> &field, const char (&label)[N])
    {
        char text[N + 48];
        if (shows_lines())
            *append_fixed6(append_text(text, label), field.value) = '\0';
        line_text(typed_field, field, shows_lines() ? text : nullptr);
    }

    /* The same for a number shown by a format of its own value. */
    template <typename T>
    void show(int typed_field, const Field<T> &field, const char *format)
    {
        line(typed_field, field, format, field.value);
    }

    /* A field shown by the name of its value (the name looked up only for a line). */
    void named(int typed_field, const Field<uint32_t> &field, const value_string *names)
    {
        if (shows_lines())
            add_line(field, "%s", val_to_str_const(field.value, names, ""));
        typed(typed_field, field);
    }

    /* A field shown by a fixed label. */
    void label(int typed_field, const Field<Bytes> &field, const char *text) { line(typed_field, field, "%s", text); }

    template <typename T, typename... Args>
    void add_line(const Field<T> &field, const char *format, Args... args)
    {
        if (shows_lines())
            proto_tree_add_uint_format(body_.lines, hf_tovik_len, body_.tvb, field.start, field.length, 0, format,
                                       args...);
    }

    /* A value's typed item and its row value. Without a tree there is no
     * item to add, and these calls check no bytes (each value was read
     * already), so they are skipped. */
    template <typename T>
    void typed(int hf, const Field<T> &f)
    {
        keep(hf, f);
        if (body_.values != nullptr)
            add_typed(hf, f);
    }
    void typed_text(int hf, const Field<FlowName> &f, const char *text)
    {
        keep(hf, f);
        finish(proto_tree_add_string(body_.values, hf, body_.tvb, f.start, f.length, text));
    }

    /* The row value alone, where no typed item is made. */
    template <typename T>
    void keep(int hf, const Field<T> &f) { rows_.keep(hf, f); }

private:
    /* Typed items are given the value itself, so the host neither reads nor
     * decodes the bytes a second time. */
    void add_typed(int hf, const Field<uint32_t> &f) { finish(proto_tree_add_uint(body_.values, hf, body_.tvb, f.start, f.length, f.value)); }
    void add_typed(int hf, const Field<int32_t> &f) { finish(proto_tree_add_int(body_.values, hf, body_.tvb, f.start, f.length, f.value)); }
    void add_typed(int hf, const Field<float> &f) { finish(proto_tree_add_double(body_.values, hf, body_.tvb, f.start, f.length, f.value)); }
    void add_typed(int hf, const Field<double> &f) { finish(proto_tree_add_double(body_.values, hf, body_.tvb, f.start, f.length, f.value)); }
    void add_typed(int hf, const Field<Ipv4> &f)
    {
        finish(proto_tree_add_ipv4(body_.values, hf, body_.tvb, f.start, f.length, g_htonl(f.value.address)));
    }
    void add_typed(int hf, const Field<Seconds> &f)
    {
        nstime_t instant;
        instant.secs = static_cast<time_t>(f.value.value);
        instant.nsecs = 0;
        finish(proto_tree_add_time(body_.values, hf, body_.tvb, f.start, f.length, &instant));
    }
    template <typename T>
    void add_typed(int hf, const Field<T> &f)
    {
        /* Byte strings, as sent. An empty one holds nothing, and the host's
         * "matches" logs an error on one. */
        if (f.length != 0)
            finish(proto_tree_add_item(body_.values, hf, body_.tvb, f.start, f.length, ENC_NA));
    }
    void finish(proto_item *item)
    {
        if (body_.values_hidden)
            proto_item_set_hidden(item);
    }

    const ExtensionBody &body_;
    RowKeeper rows_;
};

#endif /* TOVIK_BODY_ITEMS_H */
