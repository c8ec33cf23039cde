#!/usr/bin/env python3
"""Reads one registry's bodies in the three formats with independent
parsers (the Python client's text and OpenMetrics parsers, and Python's
protobuf runtime with metrics.proto) and checks that they carry the same
families, help texts, types, series and values, each family and series
once.

usage: formats_agree.py TEXT OPENMETRICS PROTOBUF
Prints what differs and exits 1, or prints the number of series and exits 0.
"""
import math
import os
import subprocess
import sys
import tempfile

from prometheus_client.openmetrics.parser import text_string_to_metric_families as om_parse
from prometheus_client.parser import text_string_to_metric_families as text_parse

here = os.path.dirname(os.path.abspath(__file__))


def load_proto():
    out = tempfile.mkdtemp(prefix="zel_pb_")
    subprocess.run(["protoc", "-I", here, "--python_out", out, os.path.join(here, "metrics.proto")],
                   check=True)
    sys.path.insert(0, out)
    import metrics_pb2
    return metrics_pb2


def num(v):
    v = float(v)
    return "NaN" if math.isnan(v) else repr(v + 0.0)  # -0.0 reads as 0 in one parser


def le_key(labels):
    """Labels as a sorted tuple, le compared as a number to 12 digits (a
    native bucket's bound computed here may differ in its last bit)."""
    return tuple(sorted((k, "%.12g" % float(v) if k == "le" else v) for k, v in labels.items()))


class Once(dict):
    """A map whose keys are set once: a family or series twice in a body is
    an error (a scraper drops the sample, or the whole body)."""

    def __init__(self, what):
        super().__init__()
        self.what = what

    def __setitem__(self, key, value):
        if key in self:
            raise SystemExit("%s %r twice" % (self.what, key))
        super().__setitem__(key, value)


def counter_sample(name):
    return name if name.endswith("_total") else name + "_total"


def from_text(text):
    fams, series = Once("text: family"), Once("text: series")
    for f in text_parse(text):
        for s in f.samples:
            # the text parser names a counter's family without _total
            name = counter_sample(s.name) if f.type == "counter" else s.name
            series[(name, le_key(s.labels))] = num(s.value)
        fname = counter_sample(f.name)[:-6] if f.type == "counter" else f.name
        if f.samples:  # protobuf leaves out families without series
            fams[fname] = (f.documentation, f.type)
    return fams, series


def om_exemplar(e):
    return (tuple(sorted(e.labels.items())), num(e.value), round(float(e.timestamp), 3))


def pb_exemplar(e):
    ts = e.timestamp.seconds + e.timestamp.nanos / 1e9
    return (tuple(sorted((lp.name, lp.value) for lp in e.label)), num(e.value), round(ts, 3))


def from_openmetrics(text):
    fams, series = Once("OpenMetrics: family"), Once("OpenMetrics: series")
    for f in om_parse(text):
        for s in f.samples:
            if s.name.endswith("_created"):
                continue
            series[(s.name, le_key(s.labels))] = num(s.value)
            if s.exemplar:
                exemplars[(s.name, le_key(s.labels))] = om_exemplar(s.exemplar)
        if f.samples:
            fams[f.name] = (f.documentation, f.type)
    return fams, series


def delimited(data):
    from google.protobuf.internal.decoder import _DecodeVarint
    pos = 0
    while pos < len(data):
        n, pos = _DecodeVarint(data, pos)
        yield data[pos:pos + n]
        pos += n


def h_is_native(h):
    return h.zero_threshold > 0 or len(h.positive_span) or len(h.negative_span)


def native_buckets(spans, deltas):
    """(index, count) of the populated buckets of one sign."""
    out, index, count, d = [], 0, 0, iter(deltas)
    for i, span in enumerate(spans):
        index += span.offset
        for _ in range(span.length):
            count += next(d)
            out.append((index, count))
            index += 1
    return out


def native_as_classic(h):
    """The classic buckets (bound, cumulative) the text formats write for a
    native histogram: the populated ones, negative, zero, positive."""
    base = lambda i: 2.0 ** (i * 2.0 ** -h.schema) if i * 2.0 ** -h.schema < 1024 else math.inf
    out, cum = [], 0
    for i, c in reversed(native_buckets(h.negative_span, h.negative_delta)):
        cum += c
        if c:
            out.append((-base(i - 1), cum))
    if h.zero_count:
        cum += h.zero_count
        out.append((h.zero_threshold, cum))
    for i, c in native_buckets(h.positive_span, h.positive_delta):
        cum += c
        if c and base(i) != math.inf:
            out.append((base(i), cum))
    return out


def from_protobuf(data, pb):
    fams, series = {}, Once("protobuf: series")
    types = {pb.COUNTER: "counter", pb.GAUGE: "gauge", pb.HISTOGRAM: "histogram"}
    for raw in delimited(data):
        mf = pb.MetricFamily()
        mf.ParseFromString(raw)
        t = types[mf.type]
        fname = counter_sample(mf.name)[:-6] if t == "counter" else mf.name
        if fname in fams:
            raise SystemExit("protobuf: family %s twice" % mf.name)
        fams[fname] = (mf.help, t)
        for m in mf.metric:
            labels = {}
            for lp in m.label:
                if lp.name in labels:
                    raise SystemExit("protobuf: label %s twice in %s" % (lp.name, mf.name))
                labels[lp.name] = lp.value
            if t == "counter":
                series[(counter_sample(mf.name), le_key(labels))] = num(m.counter.value)
                if m.counter.HasField("exemplar"):
                    pb_exemplars[(counter_sample(mf.name), le_key(labels))] = \
                        pb_exemplar(m.counter.exemplar)
            elif t == "gauge":
                series[(mf.name, le_key(labels))] = num(m.gauge.value)
            elif h_is_native(m.histogram):
                h = m.histogram
                for le, cum in native_as_classic(h):
                    series[(mf.name + "_bucket", le_key(dict(labels, le=le)))] = num(cum)
                series[(mf.name + "_bucket", le_key(dict(labels, le="+Inf")))] = num(h.sample_count)
                series[(mf.name + "_count", le_key(labels))] = num(h.sample_count)
                series[(mf.name + "_sum", le_key(labels))] = num(h.sample_sum)
            else:
                h = m.histogram
                for b in h.bucket:
                    key = (mf.name + "_bucket", le_key(dict(labels, le=b.upper_bound)))
                    series[key] = num(b.cumulative_count)
                    if b.HasField("exemplar"):
                        pb_exemplars[key] = pb_exemplar(b.exemplar)
                # the +Inf bucket is implied, unless written for its exemplar
                if not (h.bucket and math.isinf(h.bucket[-1].upper_bound)):
                    series[(mf.name + "_bucket", le_key(dict(labels, le="+Inf")))] = \
                        num(h.sample_count)
                series[(mf.name + "_count", le_key(labels))] = num(h.sample_count)
                series[(mf.name + "_sum", le_key(labels))] = num(h.sample_sum)
    return fams, series


def openmetrics_view(series, fams):
    """What OpenMetrics can carry of the text's series: no counter below
    zero or NaN, and no _sum or _count of a histogram whose sum could have
    gone down (NaN, negative, or a bucket below zero)."""
    out = dict(series)
    hists = [f for f, (_, t) in fams.items() if t == "histogram"]
    for (name, labels), v in series.items():
        if name.endswith("_total") and not float(v) >= 0:
            del out[(name, labels)]
    for (name, labels), v in series.items():
        for h in hists:
            if name != h + "_sum":
                continue
            negative_le = any(float(dict(k)["le"]) < 0 for (n, k) in series
                              if n == h + "_bucket" and
                              tuple(x for x in k if x[0] != "le") == labels)
            if not float(v) >= 0 or negative_le:
                out.pop((h + "_sum", labels), None)
                out.pop((h + "_count", labels), None)
    return out


exemplars, pb_exemplars = {}, {}


def compare(what, want, got):
    bad = 0
    for k in sorted(set(want) | set(got), key=repr):
        if want.get(k) != got.get(k):
            print("%s: %r: text %r, %s %r" % (what, k, want.get(k), what, got.get(k)))
            bad += 1
    return bad


def main():
    text = open(sys.argv[1], "rb").read().decode("utf-8")
    om = open(sys.argv[2], "rb").read().decode("utf-8")
    data = open(sys.argv[3], "rb").read()
    if not om.endswith("# EOF\n"):
        raise SystemExit("OpenMetrics: no '# EOF' line at the end")
    fams, series = from_text(text)
    bad = 0
    for what, want, (f, s) in (("OpenMetrics", openmetrics_view(series, fams), from_openmetrics(om)),
                               ("protobuf", series, from_protobuf(data, load_proto()))):
        bad += compare(what + " family", fams, f) + compare(what, want, s)
    bad += compare("protobuf exemplar", exemplars, pb_exemplars)
    if bad:
        sys.exit(1)
    print(len(series))


main()
