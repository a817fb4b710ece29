ver
cfg load zel.cfg
startqalserver
