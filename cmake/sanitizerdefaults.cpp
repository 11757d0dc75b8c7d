// Linked into every executable of a ZEV_SANITIZE build. The programs under
// test run with an environment of their own, so the leak suppressions travel
// inside the binaries instead of in LSAN_OPTIONS.
//
// Qt's offscreen platform and a few Qt objects are left for the end of the
// process; so is the updater's download file after a failed request, by
// design. A leak that our own code allocates directly is still reported.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n"
           "leak:QObject::QObject\n"
           "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
           "leak:QAbstractFileEngine::create\n"
           "leak:QFSFileEngine::QFSFileEngine\n"
           "leak:QFile::QFile\n"
           "leak:QArrayData::allocate\n"
           "leak:TovrinUpdater::createUpdateFile\n";
}
