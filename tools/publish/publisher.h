#pragma once

class QTextStream;
struct PublishOptions;

// Publishes one release as the options say. Progress and the summary go to
// `out`, refusals to `err`. Returns the exit status: 0 published, 1 refused
// or failed (the server tree then is as it was, apart from packages of the
// new release when a move failed half way).
int publish(const PublishOptions &options, QTextStream &out, QTextStream &err);
