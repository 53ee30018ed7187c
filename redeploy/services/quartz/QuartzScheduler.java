import com.ardenwick.tolbry.ServiceCommand;
import java.util.Map;
import java.util.Properties;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import org.quartz.Job;
import org.quartz.JobBuilder;
import org.quartz.JobExecutionContext;
import org.quartz.Scheduler;
import org.quartz.SchedulerException;
import org.quartz.TriggerBuilder;
import org.quartz.impl.StdSchedulerFactory;

/**
 * A Quartz scheduler with a RAM job store, started in Init and shut down in
 * Exit: each command schedules a job to run at once and waits for it.
 */
public class QuartzScheduler {
  // The jobs that have not run yet, by their number.
  static final Map<Long, CountDownLatch> pending = new ConcurrentHashMap<>();

  private Scheduler scheduler;
  private final AtomicLong next = new AtomicLong();

  /** Counts its latch down. */
  public static final class Ping implements Job {
    @Override
    public void execute(JobExecutionContext context) {
      CountDownLatch ran = pending.remove(context.getMergedJobDataMap().getLong("number"));
      if (ran != null) {
        ran.countDown();
      }
    }
  }

  public boolean Init() throws SchedulerException {
    Properties properties = new Properties();
    properties.setProperty("org.quartz.scheduler.instanceName", "redeploy-quartz");
    properties.setProperty("org.quartz.scheduler.skipUpdateCheck", "true");
    properties.setProperty("org.quartz.threadPool.threadCount", "2");
    properties.setProperty("org.quartz.jobStore.class", "org.quartz.simpl.RAMJobStore");
    scheduler = new StdSchedulerFactory(properties).getScheduler();
    scheduler.start();
    return true;
  }

  public boolean Command() throws SchedulerException, InterruptedException {
    long number = next.incrementAndGet();
    CountDownLatch ran = new CountDownLatch(1);
    pending.put(number, ran);
    scheduler.scheduleJob(
        JobBuilder.newJob(Ping.class).withIdentity("ping-" + number).usingJobData("number", number).build(),
        TriggerBuilder.newTrigger().withIdentity("now-" + number).startNow().build());
    if (!ran.await(10, TimeUnit.SECONDS)) {
      ServiceCommand.current().setError("job " + number + " did not run within 10 s", 1, "");
      return false;
    }
    return true;
  }

  public boolean Exit() throws SchedulerException {
    // Waits for running jobs, then stops the scheduler's threads.
    scheduler.shutdown(true);
    return true;
  }
}
