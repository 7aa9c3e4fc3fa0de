// The descriptor limit of the ulvoxen process, raised once at start-up.
#pragma once

namespace ulvox {

// Raises the soft limit on open descriptors to the hard one and answers the
// soft limit in force afterwards (-1 where it cannot be read). The usual
// soft limit of 1,024 is shared by every listener, session, database and
// file of the process; the hard limit is what the system lets it have.
long raiseOpenFileLimit();

}  // namespace ulvox
