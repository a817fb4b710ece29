# Unity builds (CMAKE_UNITY_BUILD=ON, as the test command configures its
# trees): the sources of a target are compiled a few at a time as one
# translation unit, which shares the parsing of the common headers and the
# code of the templates they use. Helpers in anonymous namespaces of files
# that end up in one batch may then clash; the files listed here are
# compiled on their own. A new source file whose helpers clash with those of
# another file of its batch goes on this list too (or gets distinct names).
set(ZEL_UNITY_SKIP
  src/DEVNET/ucmm.cpp
  src/Dnext/udrive.cpp
  src/OS/board/board_canport.cpp
  src/OS/log.cpp
  src/OS/semaphore.cpp
  src/Zel4/Dev/Actuators/mixer.cpp
  src/Zel4/Dev/Actuators/selector.cpp
  src/Zel4/Dev/Alarms/limitalarm.cpp
  src/Zel4/Dev/Alarms/peakdetect.cpp
  src/Zel4/Dev/Alarms/potlifealarm.cpp
  src/Zel4/Dev/Engines/elogcatch.cpp
  src/Zel4/Dev/Engines/mcengine.cpp
  src/Zel4/Dev/Engines/partlogger.cpp
  src/Zel4/Dev/Regulators/ffwdreg.cpp
  src/Zel4/Dev/Regulators/quibctl.cpp
  src/Zel4/Dev/Regulators/regulator.cpp
  src/Zel4/Dev/zeldevice.cpp
  src/Zel4/Qal/qalcalibcmd.cpp
  src/Zel4/Qal/qalcurvecmd.cpp
  src/Zel4/Qal/qaldev.cpp
  src/Zel4/Qal/qaldevcmd.cpp
  src/Zel4/Qal/qallogmcast.cpp
  src/Zel4Drv/Nalb/Stov/purge.cpp
  src/lib/core/lang/lang_str.cpp
  src/lib/core/sys/file.cpp
  src/lib/core/sys/fswatch.cpp
  src/lib/core/sys/system.cpp
  src/sysutil/USERCMD/cfgcmd.cpp
  src/sysutil/USERCMD/session.cpp
  tests/DEVNET/ucmm_test.cpp
  tests/Dnext/udrvcodec_test.cpp
  tests/OS/elog_test.cpp
  tests/OS/log_test.cpp
  tests/Zel4/Calib/regcal_test.cpp
  tests/Zel4/Dev/Actuators/mixer_test.cpp
  tests/Zel4/Dev/Actuators/selector_test.cpp
  tests/Zel4/Dev/Applicator/applicator_test.cpp
  tests/Zel4/Dev/Brush/brushdev_test.cpp
  tests/Zel4/Dev/Engines/engines_test.cpp
  tests/Zel4/Dev/Logic/logicdev_test.cpp
  tests/Zel4/Dev/Regulators/bellreg_test.cpp
  tests/Zel4/Dev/Regulators/ffwdreg_test.cpp
  tests/Zel4/Dev/Regulators/quibctl_test.cpp
  tests/Zel4/Dev/Regulators/regulator_test.cpp
  tests/Zel4/Dev/alarmdevice_test.cpp
  tests/Zel4/Dev/digital_test.cpp
  tests/Zel4/Dev/output_test.cpp
  tests/Zel4/Dev/trigdevice_test.cpp
  tests/Zel4/Dev/zeldevice_test.cpp
  tests/Zel4/Dev/zeldomain_test.cpp
  tests/Zel4/Dev/zelelog_test.cpp
  tests/Zel4/Dev/zeltasks_test.cpp
  tests/Zel4/Dev/zelunit_test.cpp
  tests/Zel4/DevTables/brush_tables_test.cpp
  tests/Zel4/DevTables/engines_tables_test.cpp
  tests/Zel4/DevTables/logic_tables_test.cpp
  tests/Zel4/DevTables/regulators_tables_test.cpp
  tests/Zel4/DevTables/sensors_tables_test.cpp
  tests/Zel4/DevTables/sysport_tables_test.cpp
  tests/Zel4/Qal/batchfirewall_test.cpp
  tests/Zel4/Qal/qalagent_test.cpp
  tests/Zel4/Qal/qalclntmgr_test.cpp
  tests/Zel4/Qal/qaldevcmd_test.cpp
  tests/Zel4/Qal/qallog_test.cpp
  tests/Zel4/Qal/qalsrvmgr_test.cpp
  tests/Zel4/Qal/qalsubcmd_test.cpp
  tests/Zel4/Qal/qaludp_test.cpp
  tests/Zel4/Qal/qalzelcmds_test.cpp
  tests/Zel4/Sup/linkcfg_test.cpp
  tests/Zel4Drv/Nalb/Stov/fastio_test.cpp
  tests/Zel4Drv/Nalb/Stov/manipulator_test.cpp
  tests/Zel4Drv/Nalb/Stov/mcconn_test.cpp
  tests/Zel4Drv/Nalb/Stov/purge_test.cpp
  tests/Zel4Drv/Nalb/Stov/saferr_test.cpp
  tests/Zel4Drv/Nalb/Stov/safety_test.cpp
  tests/Zel4Drv/Nalb/Stov/spiboards_test.cpp
  tests/Zel4Drv/Nalb/Stov/stovio_test.cpp
  tests/Zel4Drv/Nalb/Stov/swenable_test.cpp
  tests/Zel4Drv/Nalb/Stov/swerror_test.cpp
  tests/sim/canport_vcan_test.cpp
  tests/sysutil/USERCMD/cmd_info_test.cpp
  tests/sysutil/USERCMD/cmd_ip_test.cpp
  tests/sysutil/USERCMD/cmd_mem_test.cpp
  tests/sysutil/USERCMD/cmd_repeat_test.cpp
  tests/sysutil/USERCMD/cmd_reset_test.cpp
  tests/sysutil/USERCMD/cmd_rtc_test.cpp
  tests/sysutil/USERCMD/cmd_sysdump_test.cpp
  tests/sysutil/USERCMD/cmd_task_test.cpp
  tests/sysutil/USERCMD/cmd_term_test.cpp
  tests/sysutil/USERCMD/telnet_test.cpp
)

# Marks the files of the list among <sources> (absolute paths) as compiled on
# their own. Source properties belong to a directory: call it in the folder
# that defines the target.
function(zel_unity_skip)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(rel IN_LIST ZEL_UNITY_SKIP)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
