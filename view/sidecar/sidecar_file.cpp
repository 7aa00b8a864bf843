// Reading and writing the sidecar through the seam's file module, as every
// other file of the program.
#include <QFile>
#include <cerrno>
#include <sys/stat.h>

#include "kdxseam/files.h"
#include "sidecar.h"

namespace kdx::view::sidecar {

Load load(const QString &path, Data &out, QString &why) {
    const std::string p = QFile::encodeName(path).toStdString();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) return Load::Absent;
    std::string bytes, err;
    if (!kdx::read_regular_file(p, kMaxBytes, bytes, err)) {
        why = QString::fromStdString(err);
        return Load::Refused;
    }
    if (!decode(QByteArray::fromStdString(bytes), out, why)) {
        why = QStringLiteral("%1: %2").arg(path, why);
        return Load::Refused;
    }
    return Load::Read;
}

bool save(const QString &path, const Data &d, bool keep_backup, QString &why) {
    const QByteArray bytes = encode(d);
    std::string err;
    if (!kdx::replace_file(QFile::encodeName(path).toStdString(), std::string_view(bytes.constData(), bytes.size()),
                           keep_backup, err)) {
        why = QString::fromStdString(err);
        return false;
    }
    return true;
}

} // namespace kdx::view::sidecar
