# Start-up file of the demo node on board type 22: one shell line each.
ver
cfg load zel.cfg
startqalserver
