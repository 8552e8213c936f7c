#pragma once
// An engine test against the modem simulator on a link of the test's own, with both logs
// printed when the test fails.
#include "tests/engine/engine_harness.h"
#include "tools/modem_sim/modem_sim.h"

#include <iostream>
#include <memory>
#include <string>

namespace harness {

class SimRunTest : public EngineTest {
protected:
    void TearDown() override
    {
        if (HasFailure()) {
            std::cout << "engine log:\n" << log().toStdString();
            QFile simLog(simDir.filePath(QStringLiteral("sim.log")));
            if (simLog.open(QIODevice::ReadOnly))
                std::cout << "simulator log:\n" << simLog.readAll().toStdString();
        }
        EngineTest::TearDown();
        if (sim)
            sim->stop();
    }

    // Options with the link, flash file and log in the test's folder.
    modemsim::Options simOptions() const
    {
        modemsim::Options opt;
        opt.linkPath = simDir.filePath(QStringLiteral("ttyWQ0")).toStdString();
        opt.flashPath = flashPath().toStdString();
        opt.logPath = simDir.filePath(QStringLiteral("sim.log")).toStdString();
        return opt;
    }
    // Starts the simulator and makes its link the port of the next start.
    void startSim(const modemsim::Options& opt)
    {
        ASSERT_TRUE(simDir.isValid());
        sim = std::make_unique<modemsim::ModemSim>(opt);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        choosePort(QString::fromStdString(sim->linkPath()));
    }
    QString flashPath() const { return simDir.filePath(QStringLiteral("flash.bin")); }
    QByteArray flash() const
    {
        QFile file(flashPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir simDir;
    std::unique_ptr<modemsim::ModemSim> sim;
};

}  // namespace harness
