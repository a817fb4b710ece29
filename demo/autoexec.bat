# Start-up command file of the demo node: one shell line each.
ver
cfg load zel.cfg
startqalserver
