ver
cfg load zel.cfg
