#include "sidecar.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <cmath>

namespace kdx::view::sidecar {
namespace {

const char *const kKinds[] = {"point", "line", "plane", "circle", "sphere", "cylinder", "cone"};
const char *const kConstructs[] = {"line-plane", "plane-plane", "midpoint"};
const char *const kMethods[] = {"none", "3-2-1", "best-fit"};

template <std::size_t N> bool one_of(const std::string &s, const char *const (&list)[N]) {
    for (const char *x : list)
        if (s == x) return true;
    return false;
}

QString q(const std::string &s) { return QString::fromStdString(s); }

// Reads fields of one object; the first wrong one is remembered.
struct Reader {
    const QJsonObject &o;
    QString where;
    QString &why;
    bool ok = true;

    bool fail(const QString &w) {
        if (ok) why = where + w;
        ok = false;
        return false;
    }
    void text(const char *key, std::string &out, bool required = false) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() && !required) return;
        if (!v.isString()) {
            fail(QStringLiteral("“%1” is not text").arg(key));
            return;
        }
        out = v.toString().toStdString();
    }
    void number(const char *key, std::optional<double> &out) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) return;
        if (!v.isDouble() || !std::isfinite(v.toDouble())) {
            fail(QStringLiteral("“%1” is not a number").arg(key));
            return;
        }
        out = v.toDouble();
    }
    void number(const char *key, double &out) {
        std::optional<double> v;
        number(key, v);
        if (!v) fail(QStringLiteral("“%1” is missing").arg(key));
        else out = *v;
    }
    void flag(const char *key, bool &out) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined()) return;
        if (!v.isBool()) {
            fail(QStringLiteral("“%1” is not true or false").arg(key));
            return;
        }
        out = v.toBool();
    }
};

} // namespace

QByteArray encode(const Data &d) {
    QJsonObject root;
    root["format"] = kFormat;
    root["version"] = kVersion;
    QJsonArray fs;
    for (const Feature &f : d.features) {
        QJsonObject o;
        o["name"] = q(f.name);
        o["kind"] = q(f.kind);
        if (!f.construct.empty()) {
            o["construct"] = q(f.construct);
            o["from"] = QJsonArray{q(f.from_a), q(f.from_b)};
        } else {
            o["points"] = q(f.points);
        }
        if (f.nominal) o["nominal"] = *f.nominal;
        if (f.minus && f.plus) {
            o["minus"] = *f.minus;
            o["plus"] = *f.plus;
        }
        fs.append(o);
    }
    root["features"] = fs;
    const Alignment &a = d.alignment;
    QJsonObject al;
    al["method"] = q(a.method);
    if (a.method == "3-2-1") {
        al["primary"] = q(a.primary);
        al["secondary"] = q(a.secondary);
        if (!a.secondary_to.empty()) al["secondary_to"] = q(a.secondary_to);
        al["origin"] = q(a.origin);
        al["flip_z"] = a.flip_z;
        al["flip_x"] = a.flip_x;
    } else if (a.method == "best-fit") {
        al["nominals_file"] = q(a.nominals_file);
        QJsonArray ns;
        for (const Nominal &n : a.nominals) ns.append(QJsonObject{{"name", q(n.name)}, {"x", n.x}, {"y", n.y}, {"z", n.z}});
        al["nominals"] = ns;
    }
    root["alignment"] = al;
    root["frame"] = d.part_frame ? "part" : "measuring";
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool decode(const QByteArray &bytes, Data &out, QString &why) {
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &pe);
    if (pe.error != QJsonParseError::NoError) {
        why = QStringLiteral("it is damaged: %1 at byte %2").arg(pe.errorString()).arg(pe.offset);
        return false;
    }
    if (!doc.isObject()) {
        why = QStringLiteral("it is damaged: no JSON object");
        return false;
    }
    const QJsonObject root = doc.object();
    if (root.value("format").toString() != QLatin1String(kFormat)) {
        why = QStringLiteral("it is no kordavex-view features file");
        return false;
    }
    const QJsonValue ver = root.value("version");
    const double v = ver.toDouble(-1);
    if (!ver.isDouble() || v < 1 || v != std::floor(v)) {
        why = QStringLiteral("it is damaged: no format version");
        return false;
    }
    if (v > kVersion) {
        why = QStringLiteral("a later version of kordavex-view wrote it (format %1; this one reads up to %2)")
                  .arg(v, 0, 'f', 0)
                  .arg(kVersion);
        return false;
    }
    Data d;
    QString err;
    const QJsonValue fsv = root.value("features");
    if (!fsv.isArray()) {
        why = QStringLiteral("it is damaged: no list of features");
        return false;
    }
    const QJsonArray fs = fsv.toArray();
    for (qsizetype i = 0; i < fs.size(); ++i) {
        if (!fs[i].isObject()) {
            why = QStringLiteral("it is damaged: feature %1 is no object").arg(i + 1);
            return false;
        }
        const QJsonObject o = fs[i].toObject();
        Reader r{o, QStringLiteral("it is damaged: feature %1: ").arg(i + 1), err};
        Feature f;
        r.text("name", f.name, true);
        r.text("kind", f.kind, true);
        r.text("construct", f.construct);
        if (r.ok && f.name.empty()) r.fail(QStringLiteral("no name"));
        if (r.ok && !one_of(f.kind, kKinds)) r.fail(QStringLiteral("“%1” is no kind of feature").arg(q(f.kind)));
        if (r.ok && !f.construct.empty()) {
            if (!one_of(f.construct, kConstructs)) r.fail(QStringLiteral("“%1” is no construction").arg(q(f.construct)));
            const QJsonValue from = o.value("from");
            if (r.ok && (!from.isArray() || from.toArray().size() != 2 || !from.toArray()[0].isString() ||
                         !from.toArray()[1].isString()))
                r.fail(QStringLiteral("“from” is not two names"));
            if (r.ok) {
                f.from_a = from.toArray()[0].toString().toStdString();
                f.from_b = from.toArray()[1].toString().toStdString();
            }
        } else if (r.ok) {
            r.text("points", f.points, true);
        }
        r.number("nominal", f.nominal);
        r.number("minus", f.minus);
        r.number("plus", f.plus);
        if (r.ok && (bool(f.minus) != bool(f.plus))) r.fail(QStringLiteral("a tolerance needs both “minus” and “plus”"));
        if (r.ok && f.plus && (*f.minus < 0 || *f.plus < 0 || *f.minus + *f.plus <= 0))
            r.fail(QStringLiteral("the tolerance has no width"));
        if (!r.ok) {
            why = err;
            return false;
        }
        for (const Feature &g : d.features)
            if (g.name == f.name) {
                why = QStringLiteral("it is damaged: two features are named “%1”").arg(q(f.name));
                return false;
            }
        d.features.push_back(std::move(f));
    }
    const QJsonValue alv = root.value("alignment");
    if (!alv.isUndefined()) {
        if (!alv.isObject()) {
            why = QStringLiteral("it is damaged: the alignment is no object");
            return false;
        }
        const QJsonObject al = alv.toObject();
        Reader r{al, QStringLiteral("it is damaged: alignment: "), err};
        Alignment &a = d.alignment;
        r.text("method", a.method, true);
        if (r.ok && !one_of(a.method, kMethods)) r.fail(QStringLiteral("“%1” is no method").arg(q(a.method)));
        if (r.ok && a.method == "3-2-1") {
            r.text("primary", a.primary, true);
            r.text("secondary", a.secondary, true);
            r.text("secondary_to", a.secondary_to);
            r.text("origin", a.origin, true);
            r.flag("flip_z", a.flip_z);
            r.flag("flip_x", a.flip_x);
        } else if (r.ok && a.method == "best-fit") {
            r.text("nominals_file", a.nominals_file);
            const QJsonValue nv = al.value("nominals");
            if (!nv.isArray()) r.fail(QStringLiteral("no list of nominal points"));
            const QJsonArray ns = nv.toArray();
            for (qsizetype i = 0; r.ok && i < ns.size(); ++i) {
                if (!ns[i].isObject()) {
                    r.fail(QStringLiteral("nominal point %1 is no object").arg(i + 1));
                    break;
                }
                const QJsonObject no = ns[i].toObject();
                Reader nr{no, QStringLiteral("it is damaged: nominal point %1: ").arg(i + 1), err};
                Nominal n;
                nr.text("name", n.name, true);
                nr.number("x", n.x);
                nr.number("y", n.y);
                nr.number("z", n.z);
                if (!nr.ok) {
                    r.ok = false;
                    break;
                }
                a.nominals.push_back(std::move(n));
            }
        }
        if (!r.ok) {
            why = err;
            return false;
        }
    }
    const QJsonValue fr = root.value("frame");
    if (!fr.isUndefined()) {
        if (fr.toString() != "part" && fr.toString() != "measuring") {
            why = QStringLiteral("it is damaged: “frame” is neither part nor measuring");
            return false;
        }
        d.part_frame = fr.toString() == "part";
    }
    out = std::move(d);
    return true;
}

QString path_for(const QString &measurement_file) { return measurement_file + QLatin1String(kSuffix); }

} // namespace kdx::view::sidecar
