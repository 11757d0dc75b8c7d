#pragma once

class QTextStream;
struct PublishOptions;

// "zev-publish rollout": the published manifest again with another share,
// signed again when the tree is signed. The packages, patches and the file
// index are not touched. Returns the exit status: 0 done, 1 refused or failed.
int changeRollout(const PublishOptions &options, QTextStream &out, QTextStream &err);
