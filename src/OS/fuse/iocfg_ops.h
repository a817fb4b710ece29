// The FUSE operations of the device file system, for calling them outside a
// session (a FUSE session finds its device in the FUSE context).
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 26
#endif
#include <fuse.h>

struct iocfg_dev_t;

const struct fuse_operations& iocfg_operations();

// Makes callbacks on the calling thread serve device instead of the device
// of the FUSE context; null undoes it.
void iocfg_bind_device(iocfg_dev_t* device);
